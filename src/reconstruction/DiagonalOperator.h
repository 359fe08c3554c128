#pragma once
// out = w * in, pixel by pixel, for a weight expression w; its own adjoint. Used as the identity of operator
// sums (w = 1), for the scalings s*A and A*s and for the factors in a problem's hessian. The composition
// node recognises diagonal operators by this base and lets them scale `out` in place (each pixel of out is
// read before it is written). Images selected in both sets are weighted; others become 0 in the target.
// Images of `out` beyond the input's count become 0 as well; an output expression still sees them (with a
// zero result), so an accumulating expression leaves them unchanged. Operands whose image sizes or channel
// counts differ from the target's give WrongInput. A weight over an image set (exp(-p) of the weighted
// least-squares problem) takes its image j for image j, or its only image; a weight set of another size
// gives WrongInput. Tests: tests/reconstruction/DiagonalOperatorTest, WeightedLeastSquaresTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"
#include "reconstruction/OutputExpression.h"

#include "Core/Log.h"

namespace Tessarin::CT {

class DiagonalOperator : public LinearOperatorEvalInputExpr<false> {
public:
  using LinearOperatorEvalInputExpr<false>::LinearOperatorEvalInputExpr;
  virtual std::shared_ptr<ImageMath::ExprBase> expr() const = 0;
};

template <typename W>
class DiagonalOperatorTpl : public DiagonalOperator {
public:
  DiagonalOperatorTpl(W const& weight, SharedImageSet const& domain, SharedImageSet const* range = nullptr)
      : DiagonalOperator(&domain, range ? range : &domain), m_weight(weight) {}

  using DiagonalOperator::apply;
  using DiagonalOperator::applyAdjoint;

  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override {
    int const n = std::min(in.size(), out.size());
    if constexpr (W::kLevel == ImageMath::Level::Set) {
      // A weight set of one image serves every image; otherwise it needs one image per processed image.
      int const k = m_weight.numImgs();
      if (n > 0 && k != 1 && k < n) {
        Log::error("CT.LinearOperator", "Diagonal operator: the weight holds {} images for {} images", k, n);
        return WrongInput;
      }
    }
    int const channels = inExpr.imgDesc().channels();
    auto [update, tmp] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, out, channels, true);
    update.reset();
    SharedImageSet& target = tmp ? *tmp : out;
    for (int j = 0; j < out.size(); ++j) {
      SharedImage* t = target.get(j);
      ImageMath::Array<SharedImage> leaf(*t);
      bool const weighted =
          j < n && out.selection().isSelected(j, Selection::EmptyIsAll) && in.selection().isSelected(j, Selection::EmptyIsAll);
      if (weighted) {
        auto img = inExpr.convertToSharedImgExpr(static_cast<unsigned long>(j));
        ImageDescriptor const d = img->imgDesc();
        ImageDescriptor const& td = t->descriptor();
        // A constant input (no images) fills the image; an image input must match it.
        auto const* info = dynamic_cast<ImageMath::ExprInterface const*>(img.get());
        bool const constant = info && info->numImgs() == 0;
        if (!constant && (d.size() != td.size() || d.channels() != td.channels())) {
          Log::error("CT.LinearOperator",
                     "Diagonal operator: image {} of the input ({}x{}x{}, {} channels) does not match the output "
                     "({}x{}x{}, {} channels)",
                     j, d.width(), d.height(), d.slices(), d.channels(), td.width(), td.height(), td.slices(),
                     td.channels());
          return WrongInput;
        }
        if (!img->eval(leaf)) return ProcessingError;
        bool weightedOk;
        if constexpr (W::kLevel == ImageMath::Level::Set)
          weightedOk = leaf.assign(ImageMath::Array<SharedImage>(leaf) * m_weight.convertToSharedImgExpr(static_cast<unsigned long>(j)));
        else weightedOk = leaf.assign(ImageMath::Array<SharedImage>(leaf) * m_weight);
        if (!weightedOk) return ProcessingError;
      } else if (!leaf.assign(0)) {
        return ProcessingError;
      }
      if (outExpr) {
        ImageMath::Array<SharedImage> o(*out.get(j));
        if (!outExpr->convertToSharedImgExpr(static_cast<unsigned long>(j))->eval(o, t)) return ProcessingError;
      }
    }
    return Success;
  }
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return apply(inExpr, in, out, outExpr);
  }
  std::unique_ptr<LinearOperator> clone() const override {
    return std::make_unique<DiagonalOperatorTpl<W>>(m_weight, *m_domain);
  }
  std::shared_ptr<ImageMath::ExprBase> expr() const override {
    return std::make_shared<ImageMath::internal::PolyWrapper<W>>(m_weight);
  }
  W const& weight() const { return m_weight; }

private:
  W m_weight;
};

}  // namespace Tessarin::CT
