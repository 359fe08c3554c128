#pragma once
// Rigid and affine pose conversions shared by every geometry consumer.
//
// Conventions (fixed here once; docs/conventions.md repeats them):
// - Matrices act on column vectors: x' = M * x, the right-most factor is applied first.
// - Euler angles are in degrees, three angles (rx, ry, rz) about the fixed world axes, applied x first,
//   then y, then z:  R = Rz(rz) * Ry(ry) * Rx(rx).  matToEuler returns rx, rz in (-180, 180] and
//   ry in [-90, 90]; at ry = +-90 (gimbal lock) rx is 0 and rz carries the whole remaining turn.
// - Six-value pose layout: (tx, ty, tz, rx, ry, rz), translation in mm first, then the angles; the
//   matrix is [R | t] (rotation first, then translation). All six zero give the identity.
// - Affine extension: two more 3-vectors, scale (sx, sy, sz) and shear (hxy, hxz, hyz); the linear part is
//   A = R * S * H with S = diag(1 + s) (a zero scale vector means unit scale) and H the unit upper
//   triangular matrix [[1, hxy, hxz], [0, 1, hyz], [0, 0, 1]]. All four vectors zero give the identity.
//
// Each conversion pair is mutually inverse on its domain (tests/sdk/LibGeometry/PoseTest.cpp).
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <vector>

namespace Tessarin::Pose {

/// Rotation from three Euler angles in degrees.
Eigen::Matrix3d eulerToMat(Eigen::Vector3d const& anglesDeg);
/// Rotation from three Euler angles in degrees.
Eigen::Matrix3d eulerToMat(double rx, double ry, double rz);
/// Rigid 4x4 [R | t] from a translation and three Euler angles in degrees.
Eigen::Matrix4d eulerToMat(Eigen::Vector3d const& translation, Eigen::Vector3d const& anglesDeg);
/// Rigid 4x4 from six pose values (tx, ty, tz, rx, ry, rz).
Eigen::Matrix4d eulerToMat(double const* sixValues);

/// Euler angles in degrees of a rotation (the upper-left 3x3 is used as it is).
Eigen::Vector3d matToEuler(Eigen::Matrix3d const& rotation);
/// Translation column and Euler angles of a rigid 4x4.
void matToEuler(Eigen::Matrix4d const& pose, Eigen::Vector3d& translation, Eigen::Vector3d& anglesDeg);
/// Six pose values of a rigid 4x4, written to sixValues[0..5].
void matToEuler(Eigen::Matrix4d const& pose, double* sixValues);
/// Six pose values of a rigid 4x4 as a vector.
Eigen::Matrix<double, 6, 1> matToEulerVector(Eigen::Matrix4d const& pose);

/// Affine 4x4 from translation, Euler angles (degrees), scale and shear (see the header comment).
/// With absoluteScale the scale vector holds the factors themselves instead of their offsets from 1.
Eigen::Matrix4d affineToMat(Eigen::Vector3d const& translation, Eigen::Vector3d const& anglesDeg,
                            Eigen::Vector3d const& scale, Eigen::Vector3d const& shear, bool absoluteScale = false);
/// Inverse of affineToMat for a matrix whose linear part has a positive determinant.
void matToAffine(Eigen::Matrix4d const& m, Eigen::Vector3d& translation, Eigen::Vector3d& anglesDeg,
                 Eigen::Vector3d& scale, Eigen::Vector3d& shear, bool absoluteScale = false);

/// Fraction f of a motion along its one-parameter path (screw motion for a rigid matrix):
/// power(M, 0) = I, power(M, 1) = M and power(M, a) * power(M, b) = power(M, a + b).
Eigen::Matrix4d power(Eigen::Matrix4d const& m, double fraction);

/// Spreads a correction over a chain of steps. With P_k = steps[k] * ... * steps[0], the returned steps
/// A_k satisfy A_k * ... * A_0 = P_k * power(correction, (k + 1) / n): every step takes an equal share,
/// and the whole chain ends exactly at P_(n-1) * correction. Returns as many matrices as steps.
std::vector<Eigen::Matrix4d> distributeMotion2(std::vector<Eigen::Matrix4d> const& steps,
                                               Eigen::Matrix4d const& correction);

/// Average rotation of unit quaternions (eigenvector of the largest eigenvalue of sum q q^T, so q and -q
/// count alike). An empty list gives the identity.
Eigen::Quaterniond computeQuaternionAverage(std::vector<Eigen::Quaterniond> const& quaternions);

/// Average pose over an index range: mean translation and quaternion-averaged rotation of the poses
/// poseOf(i) for i in [first, last). A pose whose M(3,3) is exactly 0 is invalid and skipped; without
/// any valid pose the identity is returned.
template <typename Index, typename PoseOf>
Eigen::Matrix4d computeAveragePose(Index first, Index last, PoseOf&& poseOf) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  std::vector<Eigen::Quaterniond> rotations;
  for (Index i = first; i < last; ++i) {
    Eigen::Matrix4d const m = poseOf(i);
    if (m(3, 3) == 0.0)
      continue;
    sum += m.block<3, 1>(0, 3);
    rotations.emplace_back(Eigen::Matrix3d(m.block<3, 3>(0, 0)));
    rotations.back().normalize();
  }
  Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
  if (rotations.empty())
    return result;
  result.block<3, 1>(0, 3) = sum / static_cast<double>(rotations.size());
  result.block<3, 3>(0, 0) = computeQuaternionAverage(rotations).toRotationMatrix();
  return result;
}

/// Translation matrix.
Eigen::Matrix4d translation(Eigen::Vector3d const& t);
inline Eigen::Matrix4d translation(double x, double y, double z) { return translation(Eigen::Vector3d(x, y, z)); }

/// Rotation about the z axis by an angle in degrees, as a 4x4 matrix.
Eigen::Matrix4d rotationZ(double degrees);

}  // namespace Tessarin::Pose
