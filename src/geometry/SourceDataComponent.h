#pragma once
// Per-frame position of the X-ray source, in the coordinate system of the same frame's detector
// (DetectorDataComponent). Id "CT.Source". Tests: tests/geometry/DataComponentsTest.cpp.
#include <Eigen/Core>

#include "Core/Parameter.h"
#include "Lib/DataComponent.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class SourceDataComponent : public DataComponent<SourceDataComponent> {
public:
  SourceDataComponent();
  SourceDataComponent(SourceDataComponent const& other);
  SourceDataComponent& operator=(SourceDataComponent const& other);
  /// Approximate equality of the locations (relative precision 1e-12).
  bool operator==(SourceDataComponent const& other) const;

  std::string id() const override { return "CT.Source"; }

  /// The frame's component, or null (also for a frame out of range).
  static SourceDataComponent* get(SharedImageSet& set, int frame);
  static SourceDataComponent const* get(SharedImageSet const& set, int frame);
  /// The frame's component, added when absent. The frame must exist (std::out_of_range otherwise).
  static SourceDataComponent& getOrCreate(SharedImageSet& set, int frame);

  Parameter<Eigen::Vector3d> locationSourceInDetectorSpace{"locationSourceInDetectorSpace", Eigen::Vector3d::Zero(),
                                                           this};
};

}  // namespace Tessarin::CT
