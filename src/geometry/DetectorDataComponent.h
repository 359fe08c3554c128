#pragma once
// Per-frame pose of the detector (world-to-detector matrix) and the frame's persistent index and range:
// its position in its acquisition and the acquisition's frame count, (-1, -1) when never assigned.
// Id "CT.Detector". Tests: tests/geometry/DataComponentsTest.cpp.
#include <Eigen/Core>

#include "Core/Parameter.h"
#include "Lib/DataComponent.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class DetectorDataComponent : public DataComponent<DetectorDataComponent> {
public:
  DetectorDataComponent();
  DetectorDataComponent(DetectorDataComponent const& other);
  DetectorDataComponent& operator=(DetectorDataComponent const& other);
  /// Approximately equal matrices (relative precision 1e-12) and identical index and range.
  bool operator==(DetectorDataComponent const& other) const;

  std::string id() const override { return "CT.Detector"; }

  static DetectorDataComponent* get(SharedImageSet& set, int frame);
  static DetectorDataComponent const* get(SharedImageSet const& set, int frame);
  /// The frame's component, added when absent. The frame must exist (std::out_of_range otherwise).
  static DetectorDataComponent& getOrCreate(SharedImageSet& set, int frame);

  Parameter<Eigen::Matrix4d> matrixWorldToDetector{"matrixWorldToDetector", Eigen::Matrix4d::Identity(), this};
  Parameter<Eigen::Vector2i> persistentIndexAndRange{"persistentIndexAndRange", Eigen::Vector2i(-1, -1), this};
};

}  // namespace Tessarin::CT
