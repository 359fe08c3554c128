#include "reconstruction/handlers/PositivityHandler.h"

#include "ImageMath/ImageMath.h"

namespace Tessarin::CT {

void PositivityHandler::endImpl(SharedImageSet& x, Event, Progress*) {
  ImageMath::Array<SharedImageSet> leaf(x), value(x);
  leaf = ImageMath::select(value < ImageMath::Scalar<double>(0.0), ImageMath::Scalar<double>(0.0), value);
}

}  // namespace Tessarin::CT
