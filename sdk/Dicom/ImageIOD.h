#pragma once
// Image IODs: pixel data of one or more frames, with the modality LUT (rescale slope and intercept become
// the image's intensity mapping: scale 1 / slope, shift -intercept) and the pixel-spacing calibration
// (Pixel Spacing, else Imager Pixel Spacing; DICOM pairs are row spacing \ column spacing, so x takes the
// second value). Pixel data: uncompressed or in a transfer syntax DCMTK decodes (JPEG, JPEG-LS, RLE);
// 8, 16 or 32 bits allocated, signed or unsigned, 1 or 3 samples. Sizes are checked against the pixel
// data before anything is allocated. Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include "Dicom/IOD.h"

#include <memory>

namespace Tessarin::Dicom {

class FragmentList;

class ModalityLUT : public Module {
public:
  ModalityLUT(ModuleList& list, Type type);
  /// Sets the image's intensity mapping when both values are valid (a slope of 0 is not).
  void apply(MemImage& image) const;

  Element<double> rescaleIntercept;
  Element<double> rescaleSlope;
};

class PixelSpacingCalibration : public Module {
public:
  PixelSpacingCalibration(ModuleList& list, Type type);
  /// Sets the image's spacing in mm when a valid spacing pair exists.
  void apply(MemImage& image) const;

  Element<Eigen::Vector2d> pixelSpacing;
  Element<Eigen::Vector2d> imagerPixelSpacing;
};

class MultiFrameImageIOD : public IOD {
public:
  MultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid);

  /// Frames 0 .. Number of Frames - 1 (1 when absent); none without pixel data.
  std::vector<FrameDescriptor> loadFrames() override;
  std::unique_ptr<MemImage> loadFrameData(FrameDescriptor const& frame) override;
  /// Intensity mapping, spacing and, for a frame with a pose, the image's pose.
  void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

protected:
  /// Number of Frames (1 when absent) when the pixel data can hold that many; else 0 with an error.
  int framesHeld();

  ModalityLUT m_modalityLut;
  PixelSpacingCalibration m_spacingCalibration;

private:
  /// The compressed frames' fragments, listed at the first frame for all of them.
  std::shared_ptr<FragmentList> m_fragments;
};

class EnhancedMultiFrameImageIOD : public MultiFrameImageIOD {
public:
  EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
  /// Frames with their pose from the per-frame (or shared) plane position and orientation, where given.
  std::vector<FrameDescriptor> loadFrames() override;
};

}  // namespace Tessarin::Dicom
