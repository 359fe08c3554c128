#include "ml/SmoothCTEdgesOperation.h"

#include "ml/AppearanceKernels.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

SmoothCTEdgesOperation::SmoothCTEdgesOperation()
    : ML::Operation("SmoothCTEdgesOperation", ML::Operation::EverythingButLabels) {}
SmoothCTEdgesOperation::~SmoothCTEdgesOperation() = default;

std::shared_ptr<SharedImageSet> SmoothCTEdgesOperation::processImages(std::shared_ptr<SharedImageSet> input) const {
  if (inputIsEmptyOrNull(input)) return input;
  prepareInputForDevice(*input);
  int const air = p_airValue.value();
  // The fade is meant for Hounsfield units, where a CT holds air at about airValue; a volume without any
  // value near it (0..1 or 0..255 data) gets shifted by -airValue, which a user should hear about.
  // The current image stands for the set: a CT volume is one image, and a stack of frames would cost a
  // reduction per frame.
  SharedImage& current = *input->get(-1);
  double const min = ImageMath::ImageLeaf(current).min().minCoeff();
  if (min > air + 500.0) {
    double const max = ImageMath::ImageLeaf(current).max().maxCoeff();
    Log::warn("ML." + name(),
              "The input holds values from {} to {}, with nothing near the air value {}: it does not look like a CT "
              "in Hounsfield units, and the output is (x - ({})) * weight",
              min, max, air, air);
  }
  auto coordinates = ImageMath::makeCoordinates(*input, ImageMath::CoordinateType::Texture);
  ImageMath::SetLeaf target(*input);
  if (!(target = AppearanceKernels::edgeFadeExpr(ImageMath::SetLeaf(*input), coordinates, air)))
    throwOperationError("Failed to fade the edges");
  return input;
}

}  // namespace Tessarin::CT
