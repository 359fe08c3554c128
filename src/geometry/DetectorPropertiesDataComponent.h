#pragma once
// Shape of the detector of a projection set: flat, cylindrical or fan-flat, with per-frame offsets and
// radii of a curved detector (entry i belongs to frame i). Id "DetectorPropertiesDataComponent".
// Equality ignores the radii. Tests: tests/geometry/DataComponentsTest.cpp.
#include <Eigen/Core>

#include <optional>
#include <vector>

#include "Core/Parameter.h"
#include "Lib/DataComponent.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class DetectorPropertiesDataComponent : public DataComponent<DetectorPropertiesDataComponent> {
public:
  enum Curvature : int { FLAT = 0, CYLINDRICAL = 1, FANFLAT = 2 };

  DetectorPropertiesDataComponent();
  DetectorPropertiesDataComponent(DetectorPropertiesDataComponent const& other);
  DetectorPropertiesDataComponent& operator=(DetectorPropertiesDataComponent const& other);
  bool operator==(DetectorPropertiesDataComponent const& other) const;

  std::string id() const override { return "DetectorPropertiesDataComponent"; }

  static DetectorPropertiesDataComponent* get(SharedImageSet& set);
  static DetectorPropertiesDataComponent const* get(SharedImageSet const& set);
  /// The set's component, added when absent. Only for a set the caller may change.
  static DetectorPropertiesDataComponent& getOrCreate(SharedImageSet& set);

  Parameter<Curvature> curvature{"curvature", FLAT, this};
  Parameter<std::vector<Eigen::Vector2d>> curvedOffsets{"curvedOffsets", {}, this};
  Parameter<std::optional<std::vector<float>>> radii{"radii", std::nullopt, this};
};

}  // namespace Tessarin::CT
