#pragma once
// Whole-image operations on CPU images that keep the pixel type: cropping, block downsampling, rotation by
// quarter turns about the z axis with an optional mirroring, mirroring in place, and a float copy. The
// results keep the source's spacing (downsampling multiplies it by the factors), shift and scale.
// Pixel layout as in ImageDescriptor.h; x runs along a row, y down the rows. Tests:
// tests/sdk/Lib/ImageProcessingTest.cpp.
#include "Lib/MemImage.h"

#include <Eigen/Core>

#include <memory>

namespace Tessarin::ImageProcessing {

/// Axis arguments: -1 none, 0 x, 1 y, 2 z.
enum Axis : int { NoAxis = -1, AxisX = 0, AxisY = 1, AxisZ = 2 };

/// How a block of pixels becomes one: 0 the first pixel, 1 the mean (rounded by the integer store).
enum ReductionMode : int { Nearest = 0, Mean = 1 };

/// The part of `image` of `size` pixels at `offset`; an entry -1 of size means "to the end", of offset 0.
/// Null when the box is empty or reaches outside the image.
std::unique_ptr<MemImage> createCropped(MemImage const& image, Eigen::Vector3i size, Eigen::Vector3i offset);

/// Every block of fx x fy x fz pixels becomes one (partial blocks at the end are dropped, at least one pixel
/// is kept per axis). `keepPartial` keeps partial end blocks instead. Null for factors below 1.
std::unique_ptr<MemImage> createDownsampled(MemImage const& image, int fx, int fy, int fz, bool keepPartial,
                                            ReductionMode mode);

/// Rotation about `axis` (only 2, the z axis, is supported) by a multiple of 90 degrees, clockwise as the
/// image is shown (y down): 90 moves the top-left pixel to the top-right. Then mirrored along `flipAxis`
/// (0 x, 1 y, -1 none) of the rotated image. Null for another axis or angle.
std::unique_ptr<MemImage> createRotated(MemImage const& image, int axis, double angleDegrees, int flipAxis);

/// Mirrors the image in place along axis 0 (x), 1 (y) or 2 (slices); false for another axis.
bool computeFlipped(MemImage& image, int axis);

/// A 32-bit float copy holding the stored numbers (normalisation mode 0), or those numbers divided by their
/// 99.5th percentile so that a bright background lies near 1 (mode 2); null for other modes.
std::unique_ptr<MemImage> createFloat(MemImage const& image, int normalization = 0);

}  // namespace Tessarin::ImageProcessing
