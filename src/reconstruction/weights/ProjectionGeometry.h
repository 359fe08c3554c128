#pragma once
// Per-frame values of a cone-beam projection set that the weight leaves and the ramp filter upload: the
// principal point in texture coordinates, the detector's physical size and the source-detector distance.
// Frames are described by the set's legacy parametric geometry (the trajectory every generator is fitted
// to); frame numbers outside the set are clamped, so a short geometry never reads past its end.
#include <Eigen/Core>

#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::Weights {

struct FrameValues {
  Eigen::Vector2d principalPoint = Eigen::Vector2d::Constant(0.5);  ///< [0, 1], origin top-left
  double width = 0;                                                 ///< detector width, mm
  double height = 0;                                                ///< detector height, mm
  double sourceDetDistance = 0;                                     ///< mm
};

/// World to normalised image coordinates (x right, y down, both -1..1) of frame i.
Eigen::Matrix4d matrixGlToImageTopLeft(SharedImageSet const& set, int frame);
/// The frame's values; defaults for a set without cone-beam metadata.
FrameValues frameValues(SharedImageSet const& set, int frame);
/// Sums over the listed frames (ratios of sums, as the leaves upload them).
struct FrameSums {
  double width = 0, height = 0, distance = 0;
};
FrameSums frameSums(SharedImageSet const& set, std::vector<int> const& frames);
/// Scanned angle in degrees, signed by the rotation direction.
double angleRange(SharedImageSet const& set);
/// Source-to-iso distance (mm).
double sourcePatDistance(SharedImageSet const& set);

}  // namespace Tessarin::CT::Weights
