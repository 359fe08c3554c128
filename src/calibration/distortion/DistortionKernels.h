#pragma once
// The per-pixel formulas of the bead detectors and of bead templates, written with the image expression
// engine (GPU where the operands live there, else the CPU for every pixel type; integer stores saturate).
// Each image-level form is compiled once per pixel type in its own translation unit:
//   IntegerThresholdKernels.cpp  mask inversion      y = x > k ? a : b            (k, a, b integers)
//   RealThresholdKernels.cpp     bead binarisation   y = x > t ? a : b            (t, a, b reals)
//                                products            y = x * m (m read as uint8), y = x * w
//   LabelMomentKernels.cpp       per label k         sum of [L == k] (x, y, 1), sum of [L == k]
//   LabelDistanceKernels.cpp     per label k         min over L != k of |(x, y) - c|, FLT_MAX on label k
//   BeadProfileKernels.cpp       bead template       y = k sqrt(clamp(c - |p|^2, lo, hi)), GPU first
//   DifferenceKernels.cpp        difference          y = a - b
//   InpaintingMaskKernels.cpp    bead disc           M = M > 0 ? M : (|(x, y) - c| > r ? 0 : 1), inversion M = M > 0 ? 0 : 1
// Label images are uint16 (read through a uint16 leaf: another pixel type is refused by the engine with
// an error, never read). Pixel coordinates are whole indices without a half-pixel offset.
// Tests: tests/calibration/DistortionKernelsTest.
#include "ImageMath/CommonKernels.h"
#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

#include <cfloat>
#include <cstdint>

namespace Tessarin::CT::DistortionKernels {

using ImageMath::ImageLeaf;
using MaskLeaf = ImageMath::Array<SharedImage, std::uint8_t, false>;
using LabelLeaf = ImageMath::Array<SharedImage, std::uint16_t, false>;

template <typename X>
auto integerThresholdExpr(X const& x, int k, int a, int b) {
  return (x > k).select(a, b);
}

template <typename X>
auto realThresholdExpr(X const& x, double t, double a, double b) {
  return (x > t).select(a, b);
}

template <typename X, typename M>
auto productExpr(X const& x, M const& m) {
  return x * m;
}

/// (x, y, 1) per pixel of the image, shared by the label moments and distances of one label image.
inline auto combinedPixelCoordinates(SharedImage const& image) {
  return ImageMath::combineChannels(ImageMath::makeCoordinates(image, ImageMath::CoordinateType::Pixel).head<2>(), 1.0);
}
using CombinedCoordinates = decltype(combinedPixelCoordinates(std::declval<SharedImage const&>()));

template <typename L>
auto labelIndicatorExpr(L const& labels, int k) {
  return (labels == k).template cast<float>();
}

/// Sums to (sum x, sum y, N) over the pixels of label k.
template <typename L, typename C>
auto labelMomentExpr(L const& labels, int k, C const& coordinates) {
  return labelIndicatorExpr(labels, k).streamChannels(3) * coordinates;
}

/// Its minimum is the distance from c to the nearest pixel not of label k.
template <typename L, typename C>
auto labelDistanceExpr(L const& labels, int k, C const& coordinates, Eigen::Vector2d const& c) {
  auto distance = ImageMath::channelLength(coordinates.template head<2>() - ImageMath::ChannelWiseScalar<double, 2>(c));
  return ImageMath::select(labels != k, distance, ImageMath::Scalar<float>(FLT_MAX));
}

/// k sqrt(clamp(c - |p|^2, lo, hi)) with p the (x, y, z) of the coordinates (their homogeneous fourth
/// channel stays out of the length); the square root asks for the GPU first.
template <typename C>
auto beadProfileExpr(C const& coordinates, double k, double c, int lo, double hi) {
  auto length = ImageMath::channelLength(coordinates.template head<3>());
  auto inner = (ImageMath::Scalar<double>(c) - ImageMath::pow2(length)).clamp(lo, hi);
  return ImageMath::Scalar<double>(k) * ImageMath::sqrt(inner).withDeviceStrategy(ImageMath::Gpu);
}

template <typename A, typename B>
auto differenceExpr(A const& a, B const& b) {
  return a - b;
}

/// (x, y) pixel indices of the image.
inline auto pixelPositions(SharedImage const& image) { return combinedPixelCoordinates(image).head<2>(); }
using PixelPositions = decltype(pixelPositions(std::declval<SharedImage const&>()));

/// Marks (1) the pixels within r of c that are not marked yet; marked pixels keep their value.
template <typename M, typename P>
auto discAccumulationExpr(M const& mask, P const& positions, Eigen::Vector2d const& c, double r) {
  auto distance = ImageMath::channelLength(positions - ImageMath::ChannelWiseScalar<double, 2>(c));
  auto disc = ImageMath::select(distance > ImageMath::Scalar<double>(r), ImageMath::Scalar<double>(0.0),
                                ImageMath::Scalar<double>(1.0));
  return ImageMath::select(mask > ImageMath::Scalar<int>(0), mask, disc);
}

template <typename M>
auto maskInversionExpr(M const& mask) {
  return (mask > ImageMath::Scalar<int>(0)).select(0.0, 1.0);
}

using IntegerThresholdImageExpr = decltype(integerThresholdExpr(std::declval<ImageLeaf const&>(), 0, 0, 0));
using RealThresholdImageExpr = decltype(realThresholdExpr(std::declval<ImageLeaf const&>(), 0., 0., 0.));
using MaskProductImageExpr = decltype(productExpr(std::declval<ImageLeaf const&>(), std::declval<MaskLeaf const&>()));
using ImageProductImageExpr = decltype(productExpr(std::declval<ImageLeaf const&>(), std::declval<ImageLeaf const&>()));
using LabelMomentImageExpr =
    decltype(labelMomentExpr(std::declval<LabelLeaf const&>(), 0, std::declval<CombinedCoordinates const&>()));
using LabelCountImageExpr = decltype(labelIndicatorExpr(std::declval<LabelLeaf const&>(), 0));
using LabelDistanceImageExpr = decltype(labelDistanceExpr(std::declval<LabelLeaf const&>(), 0,
                                                          std::declval<CombinedCoordinates const&>(),
                                                          Eigen::Vector2d::Zero()));
using BeadProfileImageExpr = decltype(beadProfileExpr(
    ImageMath::makeCoordinates(std::declval<SharedImage const&>(), ImageMath::CoordinateType::Image), 0., 0., 0, 0.));
using DifferenceImageExpr = decltype(differenceExpr(std::declval<ImageLeaf const&>(), std::declval<ImageLeaf const&>()));
using DiscAccumulationImageExpr = decltype(discAccumulationExpr(std::declval<ImageLeaf const&>(),
                                                                std::declval<PixelPositions const&>(),
                                                                Eigen::Vector2d::Zero(), 0.0));
using MaskInversionImageExpr = decltype(maskInversionExpr(std::declval<ImageLeaf const&>()));

}  // namespace Tessarin::CT::DistortionKernels

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::IntegerThresholdImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::RealThresholdImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::MaskProductImageExpr)
// For uint8 pixels the product of two images is the mask product's memory-level form.
#define TESSARIN_DISTORTION_IMAGE_PRODUCT(Prefix)                                                          \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, std::int8_t)   \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, std::int16_t)  \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, std::uint16_t) \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, std::int32_t)  \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, std::uint32_t) \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, float)         \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, double)        \
  TESSARIN_IMAGEMATH_ASSIGN_KERNEL(Prefix, ::Tessarin::CT::DistortionKernels::ImageProductImageExpr, ::Tessarin::half)
TESSARIN_DISTORTION_IMAGE_PRODUCT(extern)
TESSARIN_IMAGEMATH_DECLARE_REDUCE(::Tessarin::CT::DistortionKernels::LabelMomentImageExpr)
// The count reads nothing but the uint16 labels: one memory-level form serves every pixel type.
TESSARIN_IMAGEMATH_REDUCE_KERNEL(extern, ::Tessarin::CT::DistortionKernels::LabelCountImageExpr, std::uint16_t)
TESSARIN_IMAGEMATH_DECLARE_REDUCE(::Tessarin::CT::DistortionKernels::LabelDistanceImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::BeadProfileImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::DifferenceImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::DiscAccumulationImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::DistortionKernels::MaskInversionImageExpr)
