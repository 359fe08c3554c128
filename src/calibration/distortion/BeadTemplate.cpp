/*
 * Sizes a square image from the bead radius and the frame's pixel scale, lets the image expression
 * engine write the profile, then swaps the drawing spacing for one taken from the frame.
 */
#include "calibration/distortion/BeadTemplate.h"

#include "calibration/distortion/DistortionKernels.h"
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"

#include <cmath>

namespace Tessarin::CT::detail {

std::unique_ptr<SharedImageSet> makeBeadTemplate(SharedImage const& frame, double radius, double factor) {
  double const s = GridBasedDistortionCorrectionUtils::pixelSize(frame.worldToPixelMatrix());
  double const extent = radius * s * factor;
  // Checked before the size is taken: the ceiling of NaN or of a huge value has no int.
  if (!(radius > 0.0) || !(s > 0.0) || !(factor > 0.0) || !std::isfinite(extent) || extent > 8192.0) {
    Log::error("", "Bead template refused: radius {}, pixel scale {}, factor {}", radius, s, factor);
    return nullptr;
  }
  // With radius 4, s = 1 and factor 1.2 the extent is 4.8, so n = 4 * 5 = 20 pixels; at spacing
  // 0.5 they span 10 units, which holds the disc 8 across.
  int const n = 4 * int(std::ceil(extent));
  auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(n, n, 1))));
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), image->descriptor().isMetric());
  auto set = std::make_unique<SharedImageSet>(image);
  ImageMath::SetLeaf target(*set);
  double const r2 = radius * radius;
  if (!(target = DistortionKernels::beadProfileExpr(ImageMath::makeCoordinates(*set, ImageMath::CoordinateType::Image),
                                                    -1.0, r2, 0, r2))) {
    Log::error("", "The bead template could not be written");
    return nullptr;
  }
  Eigen::Vector3d const spacing = frame.descriptor().spacing();
  // The profile must be written by now, since its coordinates used the old spacing. A frame
  // spacing of 0.2 turns a drawn radius of 4 into 0.8 in the world.
  image->setSpacing(Eigen::Vector3d(0.5 * spacing.x(), 0.5 * spacing.y(), spacing.z()), frame.descriptor().isMetric());
  return set;
}

}  // namespace Tessarin::CT::detail
