/*
 * Converts in both directions between device parameters and per-frame matrices. Forward, the
 * model-view and frustum are built from the parameters, then multiplied and converted to a 3x4
 * pixel matrix. Backward, one pass over the matrices collects source positions, a circle is fitted
 * through them, and a second pass measures each frame in that circle's coordinates and averages
 * the results. The OpenGL extraction only converts its pairs and hands them to the same routine.
 * Two helpers for normalising homogeneous points stand apart from this path.
 */
#include "geometry/VisionDeviceParameters.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>

#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/ProjectiveGeometry.h"

namespace Tessarin::Vision {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

using Pose::rotationZ;
using Pose::translation;

// Maps an angle in radians to [0, 2 pi), up to rounding. fmod keeps the sign of its argument,
// hence the correction: -90 degrees becomes 270.
double reduceAngle(double a) {
  double const twoPi = 2 * std::numbers::pi;
  a = std::fmod(a, twoPi);
  if (a < 0) a += twoPi;
  return a;
}

// a - b moved into [-pi, pi]; exactly +-pi keeps its sign.
double wrappedDifference(double a, double b) {
  // For 10 and 350 degrees the raw difference is -340, which the last correction turns into 20.
  double d = reduceAngle(a) - reduceAngle(b);
  if (d > std::numbers::pi) d -= 2 * std::numbers::pi;
  if (d < -std::numbers::pi) d += 2 * std::numbers::pi;
  return d;
}

Eigen::Vector3d normalisedIfPositive(Eigen::Vector3d v) {
  if (v.squaredNorm() > 0) v.normalize();
  return v;
}

}  // namespace

Eigen::Matrix4d isoTransform(DeviceParameters const& p) {
  Eigen::Matrix4d const pose = Pose::eulerToMat(Eigen::Vector3d(p.reconOffsetX, p.reconOffsetY, p.reconOffsetZ),
                                                Eigen::Vector3d(p.reconRotX, p.reconRotY, p.angleStart));
  Eigen::Matrix4d E = pose;
  // Replaces t by R t, so E maps x to R (x + t): the offset is applied before the rotation, along
  // the unrotated axes.
  E.block<3, 1>(0, 3) = pose.block<3, 3>(0, 0) * pose.block<3, 1>(0, 3);
  return E;
}

double frameAngle(int frame, DeviceParameters const& p) {
  // Also keeps the divisor below from being zero. With a range of 200 degrees and 5 frames, the
  // angles are 0, 50, 100, 150 and 200.
  if (p.numFrames < 2) return 0.0;
  return p.angleRange * frame / (p.numFrames - 1);
}

void computeDeviceOpenGLMatrices(int frame, DeviceParameters const& p, Eigen::Matrix4d& projection,
                                 Eigen::Matrix4d& modelView) {
  Eigen::Matrix4d B = Eigen::Matrix4d::Zero();
  B(0, 0) = -1;
  B(1, 2) = 1;
  B(2, 1) = 1;
  B(3, 3) = 1;
  double const tanTilt = std::tan(p.angleTilt * kDeg);
  // Read from right to left: iso transform, frame turn, axis change, lateral and tilt shift,
  // detector rotation, and last the move to the source distance along -z. The factors do not
  // commute, so their order matters.
  modelView = translation(0, 0, -p.sourcePatDistance) * rotationZ(p.detRotation) *
              translation(p.detOffsetX, p.sourcePatDistance * tanTilt, 0) * B * rotationZ(frameAngle(frame, p)) *
              isoTransform(p);

  // With reconSize 0 and a source-detector distance of 1200, s is 300 and the half diagonal about
  // 259.8; a source-patient distance of 800 then gives n = 540.2 and f = 1059.8. The distance must
  // exceed the half diagonal for n to be positive.
  double const s = p.reconSize != 0.0 ? p.reconSize : 0.25 * p.sourceDetDistance;
  double const halfDiagonal = std::sqrt(3.0) / 2.0 * s;
  double const n = p.sourcePatDistance - halfDiagonal;
  double const f = p.sourcePatDistance + halfDiagonal;
  double const cy = p.sourceDetDistance * tanTilt + p.detShearY;
  // Detector edges are scaled from the detector plane to the near plane by n / sourceDetDistance.
  // The factor n cancels in the x and y scales: a 400 mm width at 1200 mm gives 2 * 1200 / 400 =
  // 6.
  double const l = n * (p.detShearX - p.detSizeX / 2) / p.sourceDetDistance;
  double const r = n * (p.detShearX + p.detSizeX / 2) / p.sourceDetDistance;
  double const b = n * (cy - p.detSizeY / 2) / p.sourceDetDistance;
  double const t = n * (cy + p.detSizeY / 2) / p.sourceDetDistance;
  projection.setZero();
  projection(0, 0) = 2 * n / (r - l);
  projection(0, 2) = (r + l) / (r - l);
  projection(1, 1) = 2 * n / (t - b);
  projection(1, 2) = (t + b) / (t - b);
  projection(2, 2) = -(f + n) / (f - n);
  projection(2, 3) = -2 * f * n / (f - n);
  projection(3, 2) = -1;
}

void computeDeviceProjectionMatrices(int frame, DeviceParameters const& p, int width, int height, Matrix34d& P) {
  Eigen::Matrix4d projection, modelView;
  computeDeviceOpenGLMatrices(frame, p, projection, modelView);
  ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(projection * modelView, width, height, P);
}

bool extractDeviceParametersFromProjectionMatrices(std::vector<Matrix34d> const& matrices, int width, int height,
                                                   double pixelSize, DeviceParameters& out, Eigen::Vector3d* centreOut,
                                                   double* radiusOut, Eigen::Matrix3d* rotationOut) {
  int const n = static_cast<int>(matrices.size());
  if (n < 3) return false;

  std::vector<Eigen::Vector3d> sources(n);
  std::vector<Eigen::Matrix3d> rotations(n);
  double sumU = 0, sumV = 0;
  for (int i = 0; i < n; ++i) {
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    if (!ProjectiveGeometry::decomposeProjectionMatrix(matrices[i], K, R, t, true)) return false;
    // The source is the point that R x + t maps to zero.
    sources[i] = -R.transpose() * t;
    rotations[i] = R;
    Eigen::Vector3d const m1 = matrices[i].block<1, 3>(0, 0).transpose();
    Eigen::Vector3d const m2 = matrices[i].block<1, 3>(1, 0).transpose();
    Eigen::Vector3d const m3 = matrices[i].block<1, 3>(2, 0).transpose();
    // Projects the viewing direction m3 to get the principal point; dividing by the squared norm
    // cancels the matrix's arbitrary scale.
    sumU += m1.dot(m3) / m3.squaredNorm() + 0.5;
    sumV += m2.dot(m3) / m3.squaredNorm() + 0.5;
  }

  Eigen::Vector3d centre;
  double radius = 0;
  Eigen::Matrix3d Q;
  if (Geometry::fitCircle3D(sources, centre, radius, Q, nullptr, false) != 0) return false;

  // The circle frame's normal is taken to point along the cameras' second (image-down) axis.
  int against = 0;
  for (int i = 0; i < n; ++i)
    if (rotations[i].row(1).dot(Q.row(2)) < 0) ++against;
  // Negating two rows is a half turn about the first axis, so Q keeps its handedness. A tie does
  // not flip: of 4 frames, 3 must disagree.
  if (against > n / 2) Q = Eigen::Vector3d(1, -1, -1).asDiagonal() * Q;

  // X takes circle coordinates to world coordinates, so matrices[i] * X projects from a frame with
  // the circle's centre as origin and its normal as z.
  Eigen::Matrix4d X = Eigen::Matrix4d::Identity();
  X.block<3, 3>(0, 0) = Q.transpose();
  X.block<3, 1>(0, 3) = centre;

  double sumDepth = 0, sumFocal = 0, sumAngle = 0, sumOffset = 0, sumRotation = 0;
  double previousPhi = 0;
  for (int i = 0; i < n; ++i) {
    Matrix34d const Pc = matrices[i] * X;
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    if (!ProjectiveGeometry::decomposeProjectionMatrix(Pc, K, R, t, true)) return false;
    Eigen::Vector3d const C = -R.transpose() * t;
    // t is the circle centre in camera coordinates, so its z is the centre's depth.
    sumDepth += t.z();
    sumFocal += K(0, 0);
    double const phi = std::atan2(C.y(), C.x());
    // Adding wrapped steps lets the sweep pass 180 degrees and keep its sign: from 170 to -170
    // counts as +20. Neighbouring frames must be less than half a turn apart.
    if (i > 0) sumAngle += wrappedDifference(phi, previousPhi);
    previousPhi = phi;

    Eigen::Matrix3d const M = Pc.block<3, 3>(0, 0);
    double const detM = M.determinant();
    Eigen::Vector3d const m3 = M.row(2).transpose();
    // y is the direction orthogonal to the first and third rows of M, so moving along it changes
    // only the vertical image coordinate.
    Eigen::Vector3d const y = M.inverse() * Eigen::Vector3d(0, 1, 0);
    Eigen::Vector3d const normal = normalisedIfPositive(detM * m3.cross(y));
    // Signed distance of the source from the plane through the circle centre that contains the
    // viewing direction and y.
    sumOffset += normal.dot(C);

    Eigen::Vector3d u = normalisedIfPositive(y);
    // Choosing the upward direction keeps alpha, the angle from the circle normal, within 0 to 90
    // degrees.
    if (u.z() < 0) u = -u;
    double const alpha = std::atan2(std::sqrt(u.x() * u.x() + u.y() * u.y()), u.z());
    Eigen::Vector3d const axis = normalisedIfPositive(detM * m3);
    Eigen::Vector3d const turned = Eigen::AngleAxisd(alpha, axis) * Eigen::Vector3d(0, 0, 1);
    double const sign = std::abs(turned.dot(u)) >= 0.99 ? 1.0 : -1.0;
    sumRotation += sign * alpha / kDeg;
  }

  // Works on a copy, so the iso fields carry over and the caller's parameters change only once
  // every frame has succeeded.
  DeviceParameters p = out;
  p.numFrames = n;
  p.detSizeX = width * pixelSize;
  p.detSizeY = height * pixelSize;
  p.reconSize = 0;
  p.sourcePatDistance = sumDepth / n;
  // The focal length is in pixels: 4000 pixels of 0.3 mm give 1200 mm.
  p.sourceDetDistance = pixelSize * (sumFocal / n);
  p.angleRange = sumAngle / kDeg;
  // In an image 1024 wide with 0.3 mm pixels, a mean of 522 gives -3 mm. The vertical shear has
  // the opposite sign convention.
  p.detShearX = -(sumU / n - width / 2.0) * pixelSize;
  p.detShearY = (sumV / n - height / 2.0) * pixelSize;
  p.angleTilt = 0;
  p.detOffsetX = sumOffset / n;
  p.detRotation = sumRotation / n;
  out = p;
  if (centreOut) *centreOut = centre;
  if (radiusOut) *radiusOut = radius;
  if (rotationOut) *rotationOut = Q;
  return true;
}

bool extractDeviceParametersFromOpenGLMatrices(std::vector<Eigen::Matrix4d> const& projections,
                                               std::vector<Eigen::Matrix4d> const& modelViews, int width, int height,
                                               double pixelSize, DeviceParameters& p, Eigen::Vector3d* centre,
                                               double* radius, Eigen::Matrix3d* rotation) {
  // Surplus projections are ignored, as the model-views set the frame count.
  if (projections.size() < modelViews.size()) return false;
  std::vector<Matrix34d> matrices(modelViews.size());
  for (size_t i = 0; i < modelViews.size(); ++i)
    ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(projections[i] * modelViews[i], width, height,
                                                                      matrices[i]);
  return extractDeviceParametersFromProjectionMatrices(matrices, width, height, pixelSize, p, centre, radius,
                                                       rotation);
}

void homogenizePoints(Eigen::MatrixXd& points) {
  Eigen::Index const last = points.rows() - 1;
  if (last < 0) return;
  for (Eigen::Index c = 0; c < points.cols(); ++c) {
    // w is the divisor, so it must not be zero.
    double const w = points(last, c);
    for (Eigen::Index r = 0; r < last; ++r) points(r, c) /= w;
    points(last, c) = 1;
  }
}

void normalise2Dpts(Eigen::MatrixXd const& points, Eigen::MatrixXd& normalised, Eigen::Matrix3d& T) {
  // Only the copy is homogenised, for the centroid and distances; T is applied to the points as
  // given, so their last coordinates are kept.
  Eigen::MatrixXd copy = points;
  homogenizePoints(copy);
  Eigen::Index const n = copy.cols();
  double cx = 0, cy = 0;
  // With no points the centre stays at 0 and the scale at 1, which makes T the identity.
  if (n > 0) {
    cx = copy.row(0).mean();
    cy = copy.row(1).mean();
  }
  double meanDistance = 0;
  for (Eigen::Index c = 0; c < n; ++c) meanDistance += std::hypot(copy(0, c) - cx, copy(1, c) - cy);
  if (n > 0) meanDistance /= static_cast<double>(n);
  // Coincident points keep their scale instead of becoming infinite.
  double const s = meanDistance > 0 ? std::sqrt(2.0) / meanDistance : 1.0;
  // For (0, 0) and (2, 0) the centroid is (1, 0) and the mean distance 1, so x becomes -1.414 and
  // 1.414.
  T << s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1;
  normalised = T * points;
}

}  // namespace Tessarin::Vision
