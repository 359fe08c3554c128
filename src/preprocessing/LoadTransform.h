#pragma once
// Cropping, downsampling, rotation and mirroring of projection frames, shared by the preprocessing algorithm
// (its last step) and the per-frame engine (after conversion). Order: crop, downsample 2 x 2, then a rotation
// that also does a requested mirroring, or the mirrorings alone.
//   crop (c0, c1, c2, c3): c0 / c1 pixels off the start / end of x, c2 / c3 off the start / end of y
//   rotate right: 90 degrees clockwise as shown (y down); rotate left: 270 (wins when both are set)
//   with a rotation the mirroring is along x when flipHorizontal is set, else along y when flipVertical is
//   without a rotation both mirrorings are done, so both flips together are a half turn
// Tests: tests/preprocessing/LoadTransformTest.cpp.
#include "Lib/SharedImage.h"

#include <Eigen/Core>

#include <string>

namespace Tessarin::CT::Preprocessing {

struct LoadTransform {
  Eigen::Vector4i cropping = Eigen::Vector4i::Zero();
  bool downsample = false;
  bool rotateLeft = false;
  bool rotateRight = false;
  bool flipHorizontal = false;
  bool flipVertical = false;

  bool crops() const { return (cropping.array() != 0).any(); }
  bool any() const { return crops() || downsample || rotateLeft || rotateRight || flipHorizontal || flipVertical; }
  /// Empty when the crop leaves at least one pixel of a width x height frame, else why it does not.
  std::string checkCrop(int width, int height) const;
};

/// Applies the transform to the frame's CPU image (the frame then holds a CPU image only). False, with the
/// frame unchanged, when the frame has no pixels or the crop does not fit it (see checkCrop).
bool applyLoadTransform(SharedImage& frame, LoadTransform const& transform);

/// The crop of a width x height frame as the size and offset of ImageProcessing::createCropped.
void cropBox(LoadTransform const& transform, int width, int height, Eigen::Vector3i& size, Eigen::Vector3i& offset);

}  // namespace Tessarin::CT::Preprocessing
