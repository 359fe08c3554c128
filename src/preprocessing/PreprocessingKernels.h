#pragma once
// The per-pixel formulas of projection preprocessing, written with the image expression engine so that each
// runs on the GPU where the frames live and on the CPU for every pixel type. Each builder takes the leaf x
// that it reads (a set leaf, an image leaf); the assignment to the target leaf evaluates it.
//
//   range stretch    y = top * ([low < x < high] ? (float(x) - low) / (high - low) : 0) + top * (1 - [x < high])
//   flat field       y = a * ([x > D and x < a and B] ? k (float(x) - D) / (F - D) : 0) + a (1 - [x < a])
//                        + a [x < a and not B],          B = k (float(x) - D) < F - D,  k = mean(F) / a
//   masked fill      y = m > 0 ? x : fill
//   log conversion   v = float(x) * gain + offset;  y = v <= t ? top : (top / L) * -ln(v / top)
//
// A term that its condition excludes is selected away, never multiplied by 0, so a zero range (high = low),
// a dead flat pixel (F = D) or a guarded value whose logarithm is undefined gives the bounded value and not
// NaN. A NaN input pixel stays NaN (0 in integer frames). At or above a, the flat field gives a whatever the
// corrected value, so no pixel exceeds the air value. Masks are thresholded: any nonzero mask value keeps the
// pixel. Tests: tests/preprocessing/KernelsTest.cpp.
#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

namespace Tessarin::CT::Preprocessing {

using FloatImageLeaf = ImageMath::Array<SharedImage, float, false>;
using MaskImageLeaf = ImageMath::Array<SharedImage, std::uint8_t, false>;

/// NaN pixels pass through; every other pixel gets `formula`.
template <typename X, typename E>
auto keepNaN(X const& x, E const& formula) {
  return ImageMath::select(x == x, formula, x.template cast<float>());
}

template <typename X>
auto rangeStretchExpr(X const& x, double low, double high, double top) {
  using S = ImageMath::Scalar<double>;
  auto inRange = ((x > low) && (x < high)).template cast<int>();
  auto ramp = (x.template cast<float>() - S(low)) / S(high - low);
  auto formula = S(top) * (ImageMath::select(inRange, ramp, S(0.0)) + (S(1.0) - (x < high).template cast<int>()));
  return keepNaN(x, formula);
}

template <typename X>
auto flatFieldExpr(X const& x, FloatImageLeaf const& dark, FloatImageLeaf const& flat, double air, double k) {
  using S = ImageMath::Scalar<double>;
  auto darkDiff = x.template cast<float>() - dark;
  auto flatDiff = flat - dark;
  auto belowAir = (x < air).template cast<int>();
  auto contrast = ((S(k) * darkDiff) < flatDiff).template cast<int>();
  auto valid = ((x > dark) && (x < air) && ((S(k) * darkDiff) < flatDiff)).template cast<int>();
  auto quotient = (S(k) * darkDiff) / flatDiff;
  auto formula = S(air) * ((ImageMath::select(valid, quotient, S(0.0)) + (S(1.0) - belowAir)) + (belowAir > contrast));
  return keepNaN(x, formula);
}

template <typename X>
auto maskedFillExpr(X const& x, MaskImageLeaf const& mask, double fill) {
  return ImageMath::select(mask > 0.0, x, ImageMath::Scalar<double>(fill));
}

template <typename X>
auto logConversionExpr(X const& x, double gain, double offset, double threshold, double top, double maxLog) {
  using S = ImageMath::Scalar<double>;
  auto v = x.template cast<float>() * S(gain) + S(offset);
  auto integral = S(top / maxLog) * -ImageMath::log(v / S(top));
  return ImageMath::select(v <= threshold, S(top), integral);
}

/// The image-level forms that the set-level assignments hand to the CPU, compiled once per pixel type in
/// PreprocessingKernels<Type>.cpp.
using RangeStretchImageExpr = decltype(rangeStretchExpr(std::declval<ImageMath::ImageLeaf const&>(), 0., 0., 0.));
using FlatFieldImageExpr = decltype(flatFieldExpr(std::declval<ImageMath::ImageLeaf const&>(),
                                                  std::declval<FloatImageLeaf const&>(),
                                                  std::declval<FloatImageLeaf const&>(), 0., 0.));
using MaskedFillImageExpr =
    decltype(maskedFillExpr(std::declval<ImageMath::ImageLeaf const&>(), std::declval<MaskImageLeaf const&>(), 0.));
using LogConversionImageExpr =
    decltype(logConversionExpr(std::declval<ImageMath::ImageLeaf const&>(), 0., 0., 0., 0., 0.));
using ScaleImageExpr = decltype(std::declval<ImageMath::ImageLeaf const&>() * 1.0);

}  // namespace Tessarin::CT::Preprocessing

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr)
