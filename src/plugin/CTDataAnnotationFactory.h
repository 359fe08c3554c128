#pragma once
// The plug-in's data-annotation factory: it offers nothing, so the host's own handling of data
// items applies unchanged.
#include "Lib/Plugin/DataAnnotationFactory.h"

namespace Tessarin::CT {

class CTDataAnnotationFactory : public DataAnnotationFactory {
public:
  CTDataAnnotationFactory();
  ~CTDataAnnotationFactory() override;

  std::unique_ptr<DataAnnotation> createDataAnnotation(std::string const& name, Data& data) const override;
  std::vector<std::string> compatibleDataAnnotations(Data& data) const override;
  std::string dataDescription(Data const& data) const override;
  std::string dataIconPath(Data const& data) const override;
  AttributeList dataAttributes(Data const& data) const override;
  std::unique_ptr<Data> cloneData(Data const* data) const override;
};

}  // namespace Tessarin::CT
