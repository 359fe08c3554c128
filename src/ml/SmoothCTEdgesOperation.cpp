#include "ml/SmoothCTEdgesOperation.h"

#include "ml/AppearanceKernels.h"

#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

SmoothCTEdgesOperation::SmoothCTEdgesOperation()
    : ML::Operation("SmoothCTEdgesOperation", ML::Operation::EverythingButLabels) {}
SmoothCTEdgesOperation::~SmoothCTEdgesOperation() = default;

std::shared_ptr<SharedImageSet> SmoothCTEdgesOperation::processImages(std::shared_ptr<SharedImageSet> input) const {
  if (inputIsEmptyOrNull(input)) return input;
  prepareInputForDevice(*input);
  auto coordinates = ImageMath::makeCoordinates(*input, ImageMath::CoordinateType::Texture);
  int const air = p_airValue.value();
  ImageMath::SetLeaf target(*input);
  target = AppearanceKernels::edgeFadeExpr(ImageMath::SetLeaf(*input), coordinates, air);
  return input;
}

}  // namespace Tessarin::CT
