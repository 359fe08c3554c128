#pragma once
// The per-voxel and per-pixel formulas of the iterative solvers, as image expressions. V (an
// ImageMath::Variable of one channel) stands for the result of the operator or problem call that the
// expression is handed to; factors held by reference (double&) are read at every evaluation, so one
// expression serves every subset. divideIfNotZero(a, d) is a / d, and 0 where d is 0.
// Tests: tests/reconstruction/IterativeSolversTest.
#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

#include "Lib/SharedImageSet.h"

namespace Tessarin::CT::kernels {

using ImageMath::Array;

/// SART and SQS: x - lambda * divideIfNotZero(V, C), written into x.
inline auto subsetUpdate(SharedImageSet& x, SharedImageSet& C, double& lambda) {
  return Array<SharedImageSet>(x) -
         ImageMath::Scalar<double&>(lambda) * ImageMath::divideIfNotZero(ImageMath::Variable(1), Array<SharedImageSet>(C));
}

/// SART, forward step: divideIfNotZero(V - b, R), the residual of a frame over its row sums R = A 1.
inline auto normalisedResidual(SharedImageSet const& b, SharedImageSet const& R) {
  return ImageMath::divideIfNotZero(ImageMath::Variable(1) - Array<SharedImageSet const>(b), Array<SharedImageSet const>(R));
}

/// MLEM, forward step: divideIfNotZero(b, V).
inline auto projectionRatio(SharedImageSet const& b) {
  return ImageMath::divideIfNotZero(Array<SharedImageSet const>(b), ImageMath::Variable(1));
}

/// MLEM, backward step: x where S is 0, else ((c x) V) / S, in this order of operations.
inline auto multiplicativeUpdate(SharedImageSet& x, SharedImageSet& S, double& c) {
  Array<SharedImageSet> X(x), Sl(S);
  return ImageMath::select(Sl == 0.0, X, ((ImageMath::Scalar<double&>(c) * X) * ImageMath::Variable(1)) / Sl);
}

/// Generalized backprojection: x + V (accumulating a subset's back-projection).
inline auto accumulate(SharedImageSet& x) { return Array<SharedImageSet>(x) + ImageMath::Variable(1); }

/// Generalized backprojection: divideIfNotZero(x, y / n).
inline auto normaliseByFrameCount(SharedImageSet& x, SharedImageSet& y, int n) {
  return ImageMath::divideIfNotZero(Array<SharedImageSet>(x), Array<SharedImageSet>(y) / ImageMath::Scalar<int>(n));
}

/// The image-level forms the operators evaluate (V bound to one image), whose CPU loops are compiled once per
/// pixel type in IterativeKernels<Type>.cpp.
template <typename E>
using BoundImageForm =
    decltype(std::declval<E const&>().substituteVariableWithImg(std::declval<SharedImage const&>()).convertToSharedImgExpr(0));
using SubsetUpdateImage =
    BoundImageForm<decltype(subsetUpdate(std::declval<SharedImageSet&>(), std::declval<SharedImageSet&>(), std::declval<double&>()))>;
using NormalisedResidualImage =
    BoundImageForm<decltype(normalisedResidual(std::declval<SharedImageSet const&>(), std::declval<SharedImageSet const&>()))>;
using ProjectionRatioImage = BoundImageForm<decltype(projectionRatio(std::declval<SharedImageSet const&>()))>;
using MultiplicativeUpdateImage =
    BoundImageForm<decltype(multiplicativeUpdate(std::declval<SharedImageSet&>(), std::declval<SharedImageSet&>(), std::declval<double&>()))>;

}  // namespace Tessarin::CT::kernels

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage)
