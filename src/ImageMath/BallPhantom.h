#pragma once
// The ball mask: a voxel is 1 when length(coordinates - centre) < radius, else 0, written into an image of
// any pixel type. It serves the forward-projection test phantom (a ball of radius 4 voxels around the volume
// centre), the circular bead masks of distortion correction and the X-ray fixture mask.
//
// Coordinates of voxel index i = (x, y, z) in an image of size D and spacing s, by type:
//   World (0): M * (e, 1) without perspective division, e_a = s_a (i_a - D_a / 2 + 0.5), M = `matrix`
//   Image (1): e, millimetres from the image centre at voxel centres
//   Texture (2): f_a (i_a + 0.5), f = `axisFactors`
//   Pixel (3): i exactly, no half-voxel offset
// `components` (0 to 3) is how many coordinate channels are compared with the centre; 0 gives distance 0.
// With `linearForm` set, one value v = a x + b y + c z + d is compared against every centre component.
//
// Stores: a raw target gets 0 or 1; otherwise (shift + m) * scale of the target's descriptor, rounded half
// away from zero and saturated for integer types. Every channel of a voxel receives the same value. The slices
// are split over OpenMP threads from 9 slices on; fewer run on the calling thread.
// Tests: tests/simulation/BallPhantomTest.cpp.
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Tessarin::CT {

enum class CoordinateType : int { World = 0, Image = 1, Texture = 2, Pixel = 3 };

struct BallMask {
  CoordinateType coordinates = CoordinateType::Pixel;
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  double radius = 0.0;
  int components = 3;
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  Eigen::Vector3d axisFactors = Eigen::Vector3d::Ones();
  std::optional<Eigen::Vector4d> linearForm;
  /// Whether the target stores the mask as is (true) or through its intensity mapping (false).
  bool raw = false;
};

/// Writes the mask into every element of the target.
template <typename T>
void writeBallMask(TypedImage<T>& target, BallMask const& mask);

/// The typed form for the image's element type (half float is written through float values).
void writeBallMask(MemImage& target, BallMask const& mask);

/// Radius of the forward-projection test ball, in voxels.
inline constexpr double kTestBallRadius = 4.0;

/// A copy of the volume set whose selected images hold the test ball: 1 inside radius 4 around
/// (W/2, H/2, D/2) of the first image (no rounding), 0 outside, through each image's intensity mapping. The
/// given set is never written. Null for an empty set or when a frame cannot be copied or read.
std::unique_ptr<SharedImageSet> makeBallPhantom(SharedImageSet const& volume);

}  // namespace Tessarin::CT
