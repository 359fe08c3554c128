#pragma once
// The per-pixel formulas of the X-ray and CBCT simulation operations, as image expressions over image leaves
// (set level or image level):
//   offset        x - s                                    (the volume above its minimum, before projection)
//   intensity     exp((-1 * p) / pmax)                     (projections to normalised intensities)
//   label         cast<float>(|x - v| == 0)                (exact: a NaN or a nearby value is 0)
//   mask          cast<float>(x > 0)                       (a NaN and every value not above 0 give 0)
//   normalise     divideIfNotZero(x - s1, s2)              (s2 == 0 gives 0)
//   threshold     select(a > s, b, c)                      (channel 0 of a decides)
//   wire imprint  select(m > 0.5, (p * 2) * (m + 0.5), p)
// and the joint extremes of channel 0 of a set in one reduction: max over (x0, x0) * (-1, 1) gives
// (-min, max). The image-level forms are compiled once per pixel type in SimulationKernels<Type>.cpp.
// Tests: tests/ml/SimulationKernelsTest.
#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

#include <Eigen/Core>

#include <utility>

namespace Tessarin::CT::SimulationKernels {

template <typename X>
auto offsetExpr(X const& x, double s) {
  return x - s;
}

template <typename X>
auto intensityExpr(X const& p, double pmax) {
  return ImageMath::exp((-1.0 * p) / pmax);
}

template <typename X>
auto labelIndicatorExpr(X const& x, double value) {
  return (ImageMath::abs(x - value) == 0.0).template cast<float>();
}

template <typename X>
auto positiveMaskExpr(X const& x) {
  return (x > 0.0).template cast<float>();
}

template <typename X>
auto normaliseExpr(X const& x, double s1, double s2) {
  return ImageMath::divideIfNotZero(x - s1, s2);
}

template <typename A, typename B>
auto thresholdExpr(A const& a, double s, B const& b, double c) {
  return ImageMath::select(a > s, b, ImageMath::Scalar<double>(c));
}

template <typename P, typename M>
auto wireImprintExpr(P const& p, M const& m) {
  return ImageMath::select(m > 0.5, (p * 2.0) * (m + 0.5), p);
}

/// (min, max) of channel 0 over every image of the leaf's set, by one maximum reduction. Without a value
/// that is not NaN the minimum comes out above the maximum.
template <typename X>
std::pair<double, double> jointExtremes(X const& x) {
  auto both = x.channels({0, 0}) * ImageMath::ChannelWiseScalar<double, 2>(Eigen::Vector2d(-1.0, 1.0));
  Eigen::VectorXd const r = both.max();
  return {-r[0], r[1]};
}

using ImageLeaf = ImageMath::ImageLeaf;
using OffsetImageExpr = decltype(offsetExpr(std::declval<ImageLeaf const&>(), 0.));
using IntensityImageExpr = decltype(intensityExpr(std::declval<ImageLeaf const&>(), 0.));
using LabelImageExpr = decltype(labelIndicatorExpr(std::declval<ImageLeaf const&>(), 0.));
using MaskImageExpr = decltype(positiveMaskExpr(std::declval<ImageLeaf const&>()));
using NormaliseImageExpr = decltype(normaliseExpr(std::declval<ImageLeaf const&>(), 0., 0.));
using ThresholdImageExpr =
    decltype(thresholdExpr(std::declval<ImageLeaf const&>(), 0., std::declval<ImageLeaf const&>(), 0.));
using WireImageExpr = decltype(wireImprintExpr(std::declval<ImageLeaf const&>(), std::declval<ImageLeaf const&>()));

}  // namespace Tessarin::CT::SimulationKernels

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::OffsetImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::IntensityImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::LabelImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::MaskImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::NormaliseImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::ThresholdImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::SimulationKernels::WireImageExpr)
