#pragma once
// Lens distortion of OpenCV's camera model (coefficients k1, k2, p1, p2, k3) as a deformation that can be
// attached to an image. Tests: tests/sdk/Lib/FreeFormDeformationTest.cpp.
#include <Eigen/Core>

#include <array>
#include <memory>

namespace Tessarin {
class GlDenseDeformation;
class SharedImage;
}  // namespace Tessarin

namespace Tessarin::OpenCV {

/// A dense deformation on the frame's own grid (size, spacing, pose) which, baked into an undistorted frame,
/// gives the frame as the distorted camera K would see it: at every pixel p the displacement is
/// undistort(p) - p (OpenCV's iterative undistortion, pixels with centres at integers, converted to mm).
/// Null when the frame has no pixels or the undistortion does not give a finite point everywhere.
std::shared_ptr<GlDenseDeformation> convertOpenCVDistortionToInverseDeformation(
    SharedImage const& frame, std::array<double, 5> const& distCoeffs, Eigen::Matrix3d const& K);

}  // namespace Tessarin::OpenCV
