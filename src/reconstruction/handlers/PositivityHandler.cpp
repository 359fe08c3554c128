/*
 * Clamps x in place at the end of a solve; a NaN compares false with 0, so the select passes it
 * through, and a failed write is reported as ProcessingError.
 */
#include "reconstruction/handlers/PositivityHandler.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

namespace Tessarin::CT {

void PositivityHandler::endImpl(SharedImageSet& x, Event, Progress*) {
  ImageMath::Array<SharedImageSet> leaf(x), value(x);
  if (!(leaf = ImageMath::select(value < ImageMath::Scalar<double>(0.0), ImageMath::Scalar<double>(0.0), value))) {
    Log::error("CT.Solver", "The positivity constraint could not be written into the volume");
    fail(ProcessingError);
  }
}

}  // namespace Tessarin::CT
