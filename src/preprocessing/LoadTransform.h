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
#include <vector>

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

namespace Tessarin {
class SharedImageSet;
}
namespace Tessarin::CT {
class ConeBeamGeometry;
}

namespace Tessarin::CT::Preprocessing {

/// Where the pixels of a width x height frame go: new pixel (x, y) (centres on integer coordinates) shows
/// the old point linear * (x, y) + offset, for a new frame of newSize. Found by transforming two images of
/// the old pixel coordinates, so it follows the transform exactly. False when the transform leaves fewer
/// than 2 x 2 pixels or refuses the size.
struct PixelMap {
  Eigen::Matrix2d linear = Eigen::Matrix2d::Identity();
  Eigen::Vector2d offset = Eigen::Vector2d::Zero();
  Eigen::Vector2i newSize = Eigen::Vector2i::Zero();
};
bool pixelMap(LoadTransform const& transform, int width, int height, PixelMap& map);

/// Transforms the frames and moves the detector of the set's cone-beam geometry with them, so that every
/// world point still projects onto the pixel that shows it. The legacy parametric geometry keeps its form
/// (detector size, shear, rotation) where the transform allows it (crops, downsampling, turns without
/// per-frame detector shifts); a mirror, or a turn with per-frame shifts, stores per-frame projection
/// matrices instead, and stored matrices are mapped as they are. Per-frame source and detector components
/// keep their pose and get the moved image placement (a mirrored one too). A set without cone-beam geometry only has its frames
/// transformed. Returns one message per frame that could not be transformed or placed (empty: all done).
std::vector<std::string> transformFramesAndGeometry(SharedImageSet& set, std::vector<SharedImage*> const& frames,
                                                    LoadTransform const& transform);

/// The legacy geometry's part of the above for frames of oldWidth x oldHeight (all frames alike); false
/// (geometry unchanged) when the map cannot be found or the detector size is not set.
bool moveLegacyDetector(ConeBeamGeometry& geometry, int frameCount, LoadTransform const& transform,
                        int oldWidth, int oldHeight);

}  // namespace Tessarin::CT::Preprocessing
