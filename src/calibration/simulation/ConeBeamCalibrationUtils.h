#pragma once
// The pinhole camera with five-coefficient lens distortion (k1, k2, p1, p2, k3), through OpenCV's calib3d:
// with a = x/z, b = y/z, r² = a² + b² of R X + t,
//   a' = a (1 + k1 r² + k2 r⁴ + k3 r⁶) + 2 p1 a b + p2 (r² + 2a²),
//   b' = b (1 + k1 r² + k2 r⁴ + k3 r⁶) + p1 (r² + 2b²) + 2 p2 a b,
// pixel (fx a' + cx, fy b' + cy); the skew entry of K takes no part. OpenCV's exceptions pass to the caller.
// Tests: tests/calibration/CameraModelTest.cpp.
#include <Eigen/Core>

#include <array>
#include <vector>

namespace Tessarin {
class Image;
}

namespace Tessarin::CT::ConeBeamCalibrationUtils {

using DistortionCoefficients = std::array<double, 5>;

struct CalibrationSettings {
  bool estimateDistortion = false;  ///< false: all five coefficients held at zero
  bool useIntrinsicGuess = false;   ///< the passed K is the start value
  bool rotateObjectPoints = false;  ///< object points turned by +90 degrees about x before the calibration
  bool fixFocalLength = false;      ///< focal lengths held at the passed values
};

std::vector<Eigen::Vector2d> projectAndDistortPoints(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R,
                                                     Eigen::Vector3d const& t,
                                                     std::vector<Eigen::Vector3d> const& points,
                                                     DistortionCoefficients const& distCoeffs);

/// Intrinsics, distortion and one pose per view; the aspect ratio K(0,0)/K(1,1) of the passed K is kept.
/// The returned rotations apply to the object points as passed. Returns the RMS reprojection error in pixels.
double calibrateCamera(Image const& image, std::vector<std::vector<Eigen::Vector3d>> const& objectPoints,
                       std::vector<std::vector<Eigen::Vector2d>> const& imagePoints,
                       DistortionCoefficients& distCoeffs, Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& rotations,
                       std::vector<Eigen::Vector3d>& translations, CalibrationSettings const& settings);

}  // namespace Tessarin::CT::ConeBeamCalibrationUtils
