#pragma once
// What a plug-in contributes to the host's handling of data items: annotations it can create on
// them, descriptions, icons and attributes it shows, and copies it can make.
#include "Core/FactoryBase.h"
#include "Lib/Plugin/DataAnnotation.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tessarin {

class Data;

class DataAnnotationFactory : public FactoryBase {
public:
  using AttributeList = std::vector<std::pair<std::string, std::string>>;

  DataAnnotationFactory(std::string const& name, bool listed);
  ~DataAnnotationFactory() override;

  virtual std::unique_ptr<DataAnnotation> createDataAnnotation(std::string const& name, Data& data) const = 0;
  virtual std::vector<std::string> compatibleDataAnnotations(Data& data) const = 0;
  virtual std::string dataDescription(Data const& data) const = 0;
  virtual std::string dataIconPath(Data const& data) const = 0;
  virtual AttributeList dataAttributes(Data const& data) const = 0;
  /// A copy of the data made by this plug-in, or null when it does not know the data's type.
  virtual std::unique_ptr<Data> cloneData(Data const* data) const = 0;
};

}  // namespace Tessarin
