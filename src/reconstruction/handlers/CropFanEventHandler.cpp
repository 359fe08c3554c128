/*
 * Multiplies the finished volume by a fan mask built from the projections' geometry. The
 * projections are reached through the data term of the solver's problem, so the solver must
 * outlive this handler. Missing metadata and an unknown mode are only logged; a failed write also
 * calls fail().
 */
#include "reconstruction/handlers/CropFanEventHandler.h"

#include "reconstruction/Solver.h"
#include "reconstruction/weights/GeometricLeaves.h"

#include "geometry/ConeBeamMetadata.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

namespace Tessarin::CT {

CropFanEventHandler::CropFanEventHandler(Solver const& solver) : m_solver(solver) {
  registerParameter(&cropRadius);
  registerParameter(&cropFanMode);
  cropFanMode.setParamType(8);
  cropFanMode.setAttribute("values", "NONE, BOTH, TOPONLY, BOTTOMONLY");
}

void CropFanEventHandler::endImpl(SharedImageSet& x, Event, Progress*) {
  Functional const* data = m_solver.problem().dataTermPtr();
  SharedImageSet const* b = data && data->residual() ? data->residual()->b() : nullptr;
  if (!b || !b->components().get<ConeBeamMetadata>()) {
    Log::error("", "Projections don't have ConeBeamMetadata");
    return;
  }
  int const mode = static_cast<int>(cropFanMode.value());
  if (mode < CBCTPostProcessing::NONE || mode > CBCTPostProcessing::BOTTOMONLY) {
    // The mask of an unknown mode is 0 everywhere: cropping with it would erase the volume.
    Log::error("CT.Solver", "\"cropFanMode\" {} is not one of 0 (NONE), 1 (BOTH), 2 (TOPONLY), 3 (BOTTOMONLY); "
               "the volume is not cropped", mode);
    return;
  }
  // An empty set has no image whose placement the mask could use, so this test has to come before
  // get(-1).
  if (x.empty()) return;
  // One image's world placement shapes the mask for the whole set.
  CropFan const mask(*b, x.get(-1)->descriptorWorld(), mode, cropRadius.value());
  ImageMath::Array<SharedImageSet> leaf(x), value(x);
  if (!(leaf = value * mask)) {
    Log::error("CT.Solver", "The fan crop could not be written into the volume");
    fail(ProcessingError);
  }
}

}  // namespace Tessarin::CT
