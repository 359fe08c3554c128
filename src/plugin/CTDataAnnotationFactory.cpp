/*
 * Answers each request for annotations, descriptions, icons, attributes or clones with an empty
 * result, without reading its arguments or keeping any state.
 */
#include "plugin/CTDataAnnotationFactory.h"

#include "Lib/Data.h"

namespace Tessarin::CT {

CTDataAnnotationFactory::CTDataAnnotationFactory() : DataAnnotationFactory("DataAnnotation", false) {}
CTDataAnnotationFactory::~CTDataAnnotationFactory() = default;

std::unique_ptr<DataAnnotation> CTDataAnnotationFactory::createDataAnnotation(std::string const&, Data&) const {
  return nullptr;
}
// Agrees with createDataAnnotation, which returns null for every name; an annotation added later
// has to appear in both.
std::vector<std::string> CTDataAnnotationFactory::compatibleDataAnnotations(Data&) const { return {}; }
std::string CTDataAnnotationFactory::dataDescription(Data const&) const { return {}; }
std::string CTDataAnnotationFactory::dataIconPath(Data const&) const { return {}; }
DataAnnotationFactory::AttributeList CTDataAnnotationFactory::dataAttributes(Data const&) const { return {}; }
std::unique_ptr<Data> CTDataAnnotationFactory::cloneData(Data const*) const { return nullptr; }

}  // namespace Tessarin::CT
