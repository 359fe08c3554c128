#include "geometry/MotionModelGenerator.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "geometry/TransformationGenerators.h"
#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

namespace {

/// A kind is built from the set when one is given, else default-constructed for a configuration to fill.
template <typename T>
void registerGenerator(std::string const& name) {
  geometryGeneratorFactory().registerType<T>(name, [](GeneratorSetArgument set) -> std::unique_ptr<T> {
    if (set)
      return std::make_unique<T>(set->get());
    return std::make_unique<T>();
  });
}

}  // namespace

void registerGeometryGenerators() {
  registerGenerator<SnapshotGenerator>("SnapshotGenerator");
  registerGenerator<RelativeGlobalTransformationGenerator>("RelativeGlobalTransformationGenerator");
  registerGenerator<RelativePerFrameTransformationGenerator>("RelativePerFrameTransformationGenerator");
  registerGenerator<ParametricGeometryGenerator>("ParametricGeometryGenerator");
  registerGenerator<MotionModelGenerator>("MotionModelGenerator");
}

}  // namespace Tessarin::CT::Registration
