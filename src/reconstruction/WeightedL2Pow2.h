#pragma once
// f(r) = 1/2 sum w r^2 over every pixel, channel and image of the residual r = A x - b, with a per-pixel
// weight expression w; gradient w r (in place), Hessian diag(w) over b (else A's range, else the handed
// set), so the term's Hessian is A^T diag(w) A. The one instance weights by w = exp(-p) over the
// projections p (the statistically weighted least-squares problem), whose CPU kernels are compiled per
// pixel type in WeightedLeastSquaresKernels*.cpp. The weight's images must be float: the CPU kernels read
// every operand at the residual's pixel type (float); other projections are refused with a log line
// (value NaN, gradient WrongInput). Tests: tests/reconstruction/WeightedLeastSquaresTest.
#include "reconstruction/DiagonalOperator.h"
#include "reconstruction/Functional.h"

#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

#include "Core/Log.h"

#include <limits>

namespace Tessarin::CT {

/// exp(-p) over a projection set.
using ExpNegWeight = decltype(ImageMath::exp(-ImageMath::Array<SharedImageSet>(std::declval<SharedImageSet&>())));
inline ExpNegWeight expNegWeight(SharedImageSet const& p) {
  // The leaf only reads: the weight never writes into p.
  return ImageMath::exp(-ImageMath::Array<SharedImageSet>(const_cast<SharedImageSet&>(p)));
}

/// Image-level forms of the cost w r^2 and the gradient product w r, compiled per pixel type in
/// WeightedLeastSquaresKernels<Type>.cpp.
using WeightedSquareImage = decltype((std::declval<ExpNegWeight const&>() *
                                      ImageMath::pow2(ImageMath::Array<SharedImageSet const>(std::declval<SharedImageSet const&>())))
                                         .convertToSharedImgExpr(0));
using WeightedProductImage =
    decltype((std::declval<ExpNegWeight const&>() * ImageMath::Array<SharedImageSet const>(std::declval<SharedImageSet const&>()))
                 .convertToSharedImgExpr(0));

namespace detail {
/// Success when every image of the weight's set holds float pixels and there is one; else WrongInput, logged.
Status checkFloatWeights(SharedImageSet const* p);
/// The cost sum and the gradient product of the exp(-p) weight (compiled per pixel type elsewhere).
Eigen::VectorXd weightedSquareSum(ExpNegWeight const& w, SharedImageSet const& r);
/// False (logged) when g could not be written.
bool weightedProduct(ExpNegWeight const& w, SharedImageSet const& r, SharedImageSet& g);
}  // namespace detail

template <typename W>
class WeightedL2Pow2 : public Functional {
public:
  /// `weightSet` is the image set the weight reads (checked before every evaluation).
  WeightedL2Pow2(W const& weight, SharedImageSet const* weightSet, std::unique_ptr<LinearOperator> A,
                 SharedImageSet const* b)
      : Functional(std::move(A), b, false), m_weight(weight), m_weightSet(weightSet) {}

  W const& weight() const { return m_weight; }

protected:
  float evalImpl(SharedImageSet const& r) const override {
    if (detail::checkFloatWeights(m_weightSet) != Success) return std::numeric_limits<float>::quiet_NaN();
    Eigen::VectorXd const perChannel = sum(r);
    return static_cast<float>(0.5 * perChannel.sum());
  }
  Status gradientImpl(SharedImageSet const& r, SharedImageSet& g) const override {
    if (Status s = detail::checkFloatWeights(m_weightSet); s != Success) return s;
    return detail::written(product(r, g), "CT.Functional", "The weighted gradient");
  }
  std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const& s) const override {
    SharedImageSet const* space = &s;
    if (LinearResidual const* res = residual()) {
      if (res->b()) space = res->b();
      else if (res->A() && res->A()->rangeRef()) space = res->A()->rangeRef();
    }
    return std::make_unique<DiagonalOperatorTpl<W>>(m_weight, *space);
  }

private:
  Eigen::VectorXd sum(SharedImageSet const& r) const {
    if constexpr (std::is_same_v<W, ExpNegWeight>) return detail::weightedSquareSum(m_weight, r);
    else return (m_weight * ImageMath::pow2(ImageMath::Array<SharedImageSet const>(r))).sum();
  }
  bool product(SharedImageSet const& r, SharedImageSet& g) const {
    if constexpr (std::is_same_v<W, ExpNegWeight>) {
      return detail::weightedProduct(m_weight, r, g);
    } else {
      ImageMath::Array<SharedImageSet> gl(g);
      return gl.assign(m_weight * ImageMath::Array<SharedImageSet const>(r));
    }
  }

  W m_weight;
  SharedImageSet const* m_weightSet;
};

}  // namespace Tessarin::CT

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::WeightedProductImage)
TESSARIN_IMAGEMATH_DECLARE_REDUCE(::Tessarin::CT::WeightedSquareImage)
