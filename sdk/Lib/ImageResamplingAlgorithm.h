#pragma once
// Resamples every frame of an image set onto a new grid. The grid of frame i comes from "resamplingMode":
//   0 Reference: the grid and pose of frame i of the reference set (its only frame when it has one);
//   1 TargetSpacing: spacing "targetSpacing", size round(extent / spacing) (at least 1), same centre and pose;
//   2 TargetDimensions: size "targetDimensions" (0 keeps an axis), same extent, centre and pose;
//   3 TargetBinning: "targetBinning" pixels per axis become one (a factor above the axis size is taken as
//     the axis size; a remainder at the high end is dropped and the centre moves to the kept pixels);
//   4 TargetDescriptors: the per-frame grids given to the constructor, pose included (an affine warp).
// Axes of one pixel keep their size and spacing in modes 1 and 3, so 2-D frames stay 2-D.
//
// Sampling works in world space: an output pixel takes the input at the same world position, linear or
// nearest ("interpolationMode" 1 or 0); positions more than half a pixel outside the input read 0. In mode 3
// "reductionMode" 1 (mean), 2 (maximum) or 3 (minimum) combines the pixels of each bin instead; 0 samples at
// the bin centre. Values are carried through the intensity mappings: the output keeps the input's pixel type
// and mapping, except in mode 4, where the target's pixel type and mapping hold; integer stores saturate.
//
// "createNewImage" on (the default): takeOutput hands over one new set; off: the input frames are replaced in
// place (mask dropped, as it no longer fits) and the output is empty. Status 2 for an empty set, a missing
// reference, a target list of another length than the set, a non-positive spacing or binning, a negative
// dimension, an unknown mode or a frame without pixels; 1 when the result cannot be allocated.
// Tests: tests/sdk/Lib/ImageResamplingAlgorithmTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/ImageDescriptorWorld.h"

#include <memory>
#include <optional>
#include <vector>

namespace Tessarin {

class MemImage;
class SharedImage;
class SharedImageSet;

class ImageResamplingAlgorithm : public Algorithm {
public:
  enum ResamplingMode : int {
    Reference = 0,
    TargetSpacing = 1,
    TargetDimensions = 2,
    TargetBinning = 3,
    TargetDescriptors = 4,
  };
  enum InterpolationMode : int { Nearest = 0, Linear = 1 };
  enum ReductionMode : int { Lookup = 0, Average = 1, Maximum = 2, Minimum = 3 };

  /// With a reference set the mode starts as Reference, else as TargetSpacing.
  explicit ImageResamplingAlgorithm(SharedImageSet& input, SharedImageSet* reference = nullptr);
  /// One target grid per frame; the mode starts as TargetDescriptors.
  ImageResamplingAlgorithm(SharedImageSet& input, std::vector<ImageDescriptorWorld> targets);
  ~ImageResamplingAlgorithm() override;

  void setResamplingMode(int mode) { p_resamplingMode.setValue(mode); }
  void setTargetSpacing(Eigen::Vector3d const& spacing) { p_targetSpacing.setValue(spacing); }
  void setTargetDimensions(Eigen::Vector3i const& size) { p_targetDimensions.setValue(size); }
  void setTargetBinning(Eigen::Vector3i const& factors) { p_targetBinning.setValue(factors); }
  void setInterpolationMode(int mode) { p_interpolationMode.setValue(mode); }
  void setReductionMode(int mode) { p_reductionMode.setValue(mode); }
  void setCreateNewImage(bool createNew) { p_createNewImage.setValue(createNew); }

  void compute() override;
  OwningDataList takeOutput() override;

  /// The grid frame i is resampled onto under the current settings (pixel type and mapping included); none
  /// when the settings or the frame do not allow it.
  std::optional<ImageDescriptorWorld> targetOf(int frame) const;

  /// The image sampled onto `target` at equal world positions (see above); null without pixels or when the
  /// target is not a valid descriptor.
  static std::unique_ptr<MemImage> warp(SharedImage const& image, ImageDescriptorWorld const& target, bool linear);
  /// Bins of `factors` pixels combined by `reduction` (Average, Maximum or Minimum); factors must be at least
  /// 1 and at most the axis sizes. Null on bad factors or an unknown reduction.
  static std::unique_ptr<MemImage> bin(MemImage const& image, Eigen::Vector3i const& factors, int reduction);

  Parameter<int> p_resamplingMode{"resamplingMode", TargetSpacing, this};
  Parameter<Eigen::Vector3d> p_targetSpacing{"targetSpacing", Eigen::Vector3d::Ones(), this};
  Parameter<Eigen::Vector3i> p_targetDimensions{"targetDimensions", Eigen::Vector3i::Zero(), this};
  Parameter<Eigen::Vector3i> p_targetBinning{"targetBinning", Eigen::Vector3i::Ones(), this};
  Parameter<int> p_interpolationMode{"interpolationMode", Linear, this};
  Parameter<int> p_reductionMode{"reductionMode", Average, this};
  Parameter<bool> p_createNewImage{"createNewImage", true, this};

private:
  /// Binning factors of a frame of size n: each clamped to the axis size.
  Eigen::Vector3i binningFactors(Eigen::Vector3i const& n) const;

  SharedImageSet& m_input;
  SharedImageSet* m_reference = nullptr;
  std::vector<ImageDescriptorWorld> m_targets;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
