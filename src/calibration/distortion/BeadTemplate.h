#pragma once
// The bead template the distortion correction registers against each detection: a float image of
// N x N pixels, N = 4 ceil(r s factor) (s: pixels per world unit of the frame, sqrt(|det|) of its
// world-to-pixel 2 x 2 block), holding -sqrt(r^2 - |p|^2) inside the disc of radius r and -0 outside,
// p being the centred image coordinate of a pixel at spacing 0.5. After rendering, the template's spacing
// becomes half the frame's in x and y (the frame's in z). Tests: tests/calibration/DistortionKernelsTest.
#include <memory>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT::detail {

/// The template as a one-image set; null (with an error line) for a radius, scale or factor that is not
/// finite and positive, or a template too large to make.
std::unique_ptr<SharedImageSet> makeBeadTemplate(SharedImage const& frame, double radius, double factor);

}  // namespace Tessarin::CT::detail
