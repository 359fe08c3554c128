#include "reconstruction/operators/ImageByImage.h"

#include "reconstruction/OutputExpression.h"

namespace Tessarin::CT::detail {

void zeroFill(SharedImage& image) {
  ImageMath::Array<SharedImage> leaf(image);
  leaf = ImageMath::Scalar<int>(0);
}

Status applyImageByImage(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                         int numChannels, std::function<ImageAction(int)> const& action, ImageStep const& step) {
  auto [update, tmp] = checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, out, numChannels, false);
  SharedImageSet& write = tmp ? *tmp : out;
  for (int i = 0; i < in.size(); ++i) {
    ImageAction const a = action(i);
    if (a == ImageAction::Skip) continue;
    std::unique_ptr<SharedImage> privateResult;
    SharedImage* result = nullptr;
    if (update) {
      result = write.get(i);
    } else {
      privateResult = out.get(i)->clone();
      result = privateResult.get();
    }
    SharedImage const* input = in.get(i);
    std::unique_ptr<SharedImage> inputCopy;
    if (a == ImageAction::Compute && input == result) {
      inputCopy = input->clone();
      input = inputCopy.get();
    }
    if (Status s = step(*input, *result, a); s != Success) return s;
    if (outExpr && !update) {
      ImageMath::Array<SharedImage> target(*out.get(i));
      outExpr->convertToSharedImgExpr(static_cast<unsigned long>(i))->eval(target, result);
    }
  }
  if (outExpr && update) evalInto(*outExpr, out, &write);
  return Success;
}

}  // namespace Tessarin::CT::detail
