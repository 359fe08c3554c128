/*
 * Decides how an operation may write its result when an output expression is involved, and
 * evaluates such expressions. The classification of the expression settles whether the caller gets
 * a temporary, an update expression over out, or neither.
 */
#include "reconstruction/OutputExpression.h"

#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"

namespace Tessarin::CT::detail {

namespace {
std::shared_ptr<ImageMath::ExprBase> updateOver(SharedImageSet& target, int numChannels) {
  return (ImageMath::Array<SharedImageSet>(target) + ImageMath::Variable(numChannels)).sharedPolyWrapper();
}
}  // namespace

UpdateExprAndTmpOut checkOutExprAndCreateUpdateExprAndTmpOut(ImageMath::ExprBase const* outExpr,
                                                             SharedImageSet& out, int numChannels,
                                                             bool forceTmpOut) {
  if (outExpr) {
    auto c = ImageMath::classifyExpression<ImageMath::ImgOps::add>(*outExpr, numChannels, out);
    if (c == ImageMath::TemporaryOutput || (c == ImageMath::LinearUpdate && forceTmpOut)) {
      Log::debug("CT.Utils", "Creating temp output.");
      int channels = numChannels > 0 ? numChannels : 0;
      auto tmp = cloneContainer(out, std::nullopt, channels);
      // The update expression refers to the temporary, so the caller must keep both parts of the
      // pair together. Moving the pointer leaves the set at its address.
      auto update = updateOver(*tmp, numChannels > 0 ? numChannels : (out.empty() ? 1 : out.get(0)->descriptor().channels()));
      return {std::move(update), std::move(tmp)};
    }
    if (c == ImageMath::LinearUpdate) return {nullptr, nullptr};
  }
  return {updateOver(out, numChannels), nullptr};
}

// The variable may be out itself, as in a sum whose output expression does not read out.
Status evalInto(ImageMath::ExprBase const& expr, SharedImageSet& out, SharedImageSet const* variable) {
  ImageMath::Array<SharedImageSet> leaf(out);
  return expr.eval(leaf, variable) ? Success : ProcessingError;
}

}  // namespace Tessarin::CT::detail
