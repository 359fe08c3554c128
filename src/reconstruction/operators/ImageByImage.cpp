/*
 * Runs a per-image step over two sets and applies an optional output expression, either after each
 * image or once at the end. The plan from checkOutExprAndCreateUpdateExprAndTmpOut decides where a
 * step writes: into out, a temporary set or a private clone. Inputs are copied first when their
 * pixel type differs from the result's or when they are the result itself.
 */
#include "reconstruction/operators/ImageByImage.h"

#include "reconstruction/OutputExpression.h"

#include "Lib/MemImage.h"

namespace Tessarin::CT::detail {

namespace {

/// The values of `image` in pixels of type `type` (identity intensity mapping): the kernels read every operand
/// at the pixel type of the image they write.
std::unique_ptr<SharedImage> convertedCopy(SharedImage const& image, PixelType type) {
  ImageDescriptor d = image.descriptor();
  MemImage const* src = image.mem();
  d.setPixelType(type);
  // Pixels are copied as values, so the old mapping must go: stored 4200 with shift 1024 and scale
  // 4 becomes 26, and keeping the mapping would apply it twice.
  d.setShiftAndScale(0.0, 1.0);
  auto mem = MemImage::create(d);
  if (!src || !mem) return nullptr;
  ImageDescriptor const& from = image.descriptor();
  for (std::size_t k = 0; k < mem->elementCount(); ++k) mem->setElementFromDouble(k, from.storageToValue(src->elementAsDouble(k)));
  auto copy = std::make_unique<SharedImage>(std::move(mem));
  copy->setMatrixToWorld(image.matrixToWorld());
  return copy;
}

}  // namespace

bool zeroFill(SharedImage& image) {
  ImageMath::Array<SharedImage> leaf(image);
  return leaf.assign(ImageMath::Scalar<int>(0));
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
      // The clone has the layout of the output image and leaves its old pixels intact for the
      // expression evaluated below.
      privateResult = out.get(i)->clone();
      result = privateResult.get();
    }
    SharedImage const* input = in.get(i);
    std::unique_ptr<SharedImage> inputCopy;
    if (a == ImageAction::Compute && input->descriptor().pixelType() != result->descriptor().pixelType()) {
      inputCopy = convertedCopy(*input, result->descriptor().pixelType());
      if (!inputCopy) return ProcessingError;
      input = inputCopy.get();
    } else if (a == ImageAction::Compute && input == result) {
      // Without the copy a stencil would read its own results: the 1-D Laplacian of 3, 5, 9 writes
      // 2 over the 3, and the next voxel then gives 1 instead of 2.
      inputCopy = input->clone();
      input = inputCopy.get();
    }
    // A failure ends the loop before the final evalInto, but images already written directly or
    // through a per-image expression keep their new pixels.
    if (Status s = step(*input, *result, a); s != Success) return s;
    if (outExpr && !update) {
      ImageMath::Array<SharedImage> target(*out.get(i));
      if (!outExpr->convertToSharedImgExpr(static_cast<unsigned long>(i))->eval(target, result)) return ProcessingError;
    }
  }
  if (outExpr && update) return evalInto(*outExpr, out, &write);
  return Success;
}

}  // namespace Tessarin::CT::detail
