/*
 * Registers the cone-beam data component types with the data-component factory, each under the id
 * it reports itself and with a function that creates new instances.
 */
#include "geometry/GeometryRegistration.h"

#include "Lib/DataComponent.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

namespace {

template <typename T>
void registerComponent() {
  // The id is the class's own answer, read from a temporary instance.
  std::string const id = T().id();
  // The lambda captures nothing, so the factory can call it long after this function has returned;
  // each call hands over a new object.
  DataComponentFactory::get().registerComponent(id, [] { return std::unique_ptr<DataComponentBase>(new T()); });
}

}  // namespace

void registerGeometryDataComponents() {
  registerComponent<ConeBeamMetadata>();
  registerComponent<DetectorDataComponent>();
  registerComponent<SourceDataComponent>();
  registerComponent<DetectorPropertiesDataComponent>();
  registerComponent<ConeBeamDisplayOptions>();
}

}  // namespace Tessarin::CT
