/*
 * Evaluates a lazy input expression into a temporary float set, then passes that set to the
 * derived operator's set overloads. Forward and adjoint calls share one path and differ only in
 * the overload chosen at the end. If block splitting is on and the channel counts call for it, the
 * evaluated set is cut into channel blocks, the operator runs on each, and the results are placed
 * side by side in the output.
 */
#include "reconstruction/LinearOperatorEvalInputExpr.h"

#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"

namespace Tessarin::CT {

namespace {

int channelsOf(SharedImageSet const* set) {
  if (!set || set->empty()) return 0;
  return set->get(-1)->descriptor().channels();
}

/// dst channels [dstFirst, dstFirst + k) <- src channels [srcFirst, srcFirst + k), image by image, in
/// stored units (both sets hold real units with shift 0 and scale 1 where this is used).
void copyChannels(SharedImageSet const& src, int srcFirst, SharedImageSet& dst, int dstFirst, int k) {
  // Images and pixels beyond the shorter side are left untouched, as are images without memory on
  // either side. Channels are interleaved: with 6 destination channels and dstFirst 3, channel j =
  // 1 of pixel 2 is element 2 * 6 + 3 + 1 = 16.
  for (int i = 0; i < dst.size() && i < src.size(); ++i) {
    MemImage const* s = src.mem(i);
    MemImage* d = dst.mem(i);
    if (!s || !d) continue;
    int const sc = s->channels(), dc = d->channels();
    std::size_t const pixels = std::min(s->pixelCount(), d->pixelCount());
    for (std::size_t p = 0; p < pixels; ++p)
      for (int j = 0; j < k; ++j)
        d->setElementFromDouble(p * dc + dstFirst + j, s->elementAsDouble(p * sc + srcFirst + j));
    dst.get(i)->setDirtyGl();
  }
}

}  // namespace

Status LinearOperatorEvalInputExpr<true>::evalAndApply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in,
                                                       SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                                                       bool adjoint) const {
  int const E = inExpr.imgDesc().channels();
  int const I = channelsOf(&in), O = channelsOf(&out), D = channelsOf(m_domain);
  auto X = detail::cloneContainer(in, PixelType::Float, E);
  if (Status s = detail::evalInto(inExpr, *X, nullptr); s != Success) return s;
  auto call = [&](SharedImageSet const& a, SharedImageSet& b, ImageMath::ExprBase const* e) {
    return adjoint ? applyAdjoint(a, b, e) : apply(a, b, e);
  };
  if (!m_splitChannelBlocks || E == I || O == I) return call(*X, out, outExpr);

  int const n = I > 0 ? E / I : 0;
  detail::UpdateExprAndTmpOut ut;
  // The blocks are written plainly, so a temporary is forced whenever outExpr reads out; otherwise
  // the first block would destroy values that outExpr needs at the end.
  if (outExpr) ut = detail::checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, out, O, true);
  SharedImageSet& W = ut.second ? *ut.second : out;
  int const Wc = channelsOf(&W);
  if (n < 1 || E % I != 0 || I != D || Wc < n * D) {
    Log::error("CT.LinearOperator",
               "Cannot split a {}-channel input into blocks of {} channels for an operator of {} channels "
               "writing {} channels",
               E, I, D, Wc);
    return WrongInput;
  }
  auto Xb = detail::cloneContainer(in, PixelType::Float, I);
  auto Yb = detail::cloneContainer(out, PixelType::Float, D);
  for (int b = 0; b < n; ++b) {
    copyChannels(*X, b * I, *Xb, 0, I);
    Status s = call(*Xb, *Yb, nullptr);
    copyChannels(*Yb, 0, W, b * D, D);
    if (s != Success) {
      Log::error("CT.LinearOperator", "{}", adjoint ? "Failed to apply backwards operator" : "Failed to apply forwards operator");
      return s;
    }
  }
  if (outExpr && ut.first) return detail::evalInto(*outExpr, out, &W);
  return Success;
}

}  // namespace Tessarin::CT
