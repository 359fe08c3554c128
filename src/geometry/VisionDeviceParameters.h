#pragma once
// Physical parameters of a C-arm or cone-beam device on a circular sweep, and the conversions between them
// and per-frame matrices.
//
// Frame i of n turns by θ_i = angleRange * i / (n - 1) degrees (0 for n <= 1); angleStart enters only the iso
// transform E = [R_E | R_E t_E] of Pose::eulerToMat((reconOffsetX, Y, Z), (reconRotX, reconRotY, angleStart)).
// The OpenGL model-view of a frame is
//   T(0, 0, -SPD) * Rz(detRotation) * T(detOffsetX, SPD * tan(angleTilt), 0) * B * Rz(θ_i) * E,
// B = rows (-1, 0, 0), (0, 0, 1), (0, 1, 0): with zero offsets the source of frame i sits at
// (SPD sin θ_i, SPD cos θ_i, 0) and the image's up direction is world +z. The projection is a frustum whose
// depth range is the iso-centre ± half the space diagonal of the reconstruction cube.
// The extraction fits these parameters to a sweep of 3x4 pixel projection matrices (circle fit through the
// sources, means over frames). Pixel conventions are those of Lib/Geometry/ProjectiveGeometry.h.
// Tests: tests/calibration/VisionDeviceParametersTest.cpp.
#include <Eigen/Core>

#include <vector>

namespace Tessarin::Vision {

using Matrix34d = Eigen::Matrix<double, 3, 4>;

struct DeviceParameters {
  double sourcePatDistance = 0;  ///< source to iso-centre along the principal ray, mm
  double sourceDetDistance = 0;  ///< source to detector plane, mm
  double angleTilt = 0;          ///< tilt of the central ray out of the rotation plane, degrees
  double angleRange = 0;         ///< signed sweep from the first to the last frame, degrees
  int numFrames = 0;
  double detSizeX = 0;     ///< detector width, mm
  double detSizeY = 0;     ///< detector height, mm
  double detOffsetX = 0;   ///< lateral offset of the source-detector pair from the rotation axis, mm
  double detRotation = 0;  ///< detector rotation about the principal ray, degrees
  double detShearX = 0;    ///< horizontal offset of the principal point on the detector, mm
  double detShearY = 0;    ///< vertical offset of the principal point on the detector, mm
  double reconSize = 0;    ///< edge of the reconstruction cube (depth range only); 0: a quarter of the SDD
  double angleStart = 0;   ///< third angle of the iso transform, degrees
  double reconOffsetX = 0;
  double reconOffsetY = 0;
  double reconOffsetZ = 0;
  double reconRotX = 0;  ///< first angle of the iso transform, degrees
  double reconRotY = 0;  ///< second angle of the iso transform, degrees
};

/// The iso transform E of the parameters (see above).
Eigen::Matrix4d isoTransform(DeviceParameters const& p);

/// Angle of a frame in degrees, without angleStart.
double frameAngle(int frame, DeviceParameters const& p);

void computeDeviceOpenGLMatrices(int frame, DeviceParameters const& p, Eigen::Matrix4d& projection,
                                 Eigen::Matrix4d& modelView);
void computeDeviceProjectionMatrices(int frame, DeviceParameters const& p, int width, int height, Matrix34d& P);

/// Fits numFrames, detSizeX/Y, sourcePatDistance, sourceDetDistance, angleTilt (always 0), angleRange,
/// detOffsetX, detRotation, detShearX/Y and reconSize (0); the iso fields keep what the caller set.
/// The optional outputs receive the circle fitted through the sources (its rotation after the orientation
/// vote). Returns false and leaves p and the outputs untouched for fewer than three matrices, for sources that
/// do not span a circle, or for a matrix that cannot be decomposed.
bool extractDeviceParametersFromProjectionMatrices(std::vector<Matrix34d> const& matrices, int width, int height,
                                                   double pixelSize, DeviceParameters& p,
                                                   Eigen::Vector3d* centre = nullptr, double* radius = nullptr,
                                                   Eigen::Matrix3d* rotation = nullptr);
/// The same for OpenGL projection and model-view pairs (one frame per model-view; projections must be at
/// least as many, otherwise false).
bool extractDeviceParametersFromOpenGLMatrices(std::vector<Eigen::Matrix4d> const& projections,
                                               std::vector<Eigen::Matrix4d> const& modelViews, int width, int height,
                                               double pixelSize, DeviceParameters& p,
                                               Eigen::Vector3d* centre = nullptr, double* radius = nullptr,
                                               Eigen::Matrix3d* rotation = nullptr);

/// Points as columns: every row but the last is divided by the last row, which then becomes 1.
void homogenizePoints(Eigen::MatrixXd& points);
/// Hartley normalisation of 3xN homogeneous image points: T moves their centroid to the origin and scales their
/// mean distance to sqrt(2); normalised = T * points (points unchanged).
void normalise2Dpts(Eigen::MatrixXd const& points, Eigen::MatrixXd& normalised, Eigen::Matrix3d& T);

}  // namespace Tessarin::Vision
