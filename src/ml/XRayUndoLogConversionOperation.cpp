#include "ml/XRayUndoLogConversionOperation.h"

#include "ml/AppearanceKernels.h"

#include "ML/DataItem.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <cmath>

namespace Tessarin::CT {

XRayUndoLogConversionOperation::XRayUndoLogConversionOperation()
    : ML::Operation("XRayUndoLogConversionOperation", ML::Operation::EverythingButLabels) {}
XRayUndoLogConversionOperation::~XRayUndoLogConversionOperation() = default;

namespace {
bool allFloat(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* image = set.get(i);
    if (!image || image->descriptor().pixelType() != PixelType::Float) return false;
  }
  return true;
}
}  // namespace

void XRayUndoLogConversionOperation::process(ML::DataItem& item) {
  if (p_undo.value())
    for (ML::SISBasedElement const* e : imageElementsToProcess(item))
      if (e->sis() && !allFloat(*e->sis()))
        throwOperationError("Input image must be of type float for XRayUndoLogConversionOperation");
  ML::Operation::process(item);
}

std::shared_ptr<SharedImageSet> XRayUndoLogConversionOperation::processImages(
    std::shared_ptr<SharedImageSet> input) const {
  if (inputIsEmptyOrNull(input)) return input;
  if (!p_undo.value()) return input;
  // Every image, not only the current one: an integer image would be turned into 0/1 values. Checked before
  // anything is moved, so a refused set is left as it came.
  if (!allFloat(*input)) throwOperationError("Input image must be of type float for XRayUndoLogConversionOperation");
  prepareInputForDevice(*input);
  double const max = ImageMath::SetLeaf(*input).max().maxCoeff();
  double const min = ImageMath::SetLeaf(*input).min().minCoeff();
  if (max == min) return input;
  if (!(min < max) || !std::isfinite(max - min)) {
    warnOperationUnexpectedBehaviour("The images hold no finite range of values; they are left unchanged");
    return input;
  }
  ImageMath::SetLeaf target(*input);
  target = AppearanceKernels::undoLogExpr(ImageMath::SetLeaf(*input), min, max);
  return input;
}

}  // namespace Tessarin::CT
