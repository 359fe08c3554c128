/*
 * Converts camera descriptions into one another by direct linear algebra, with no iteration and no
 * state kept between calls. A source point and detector corners are first turned into a 3x4
 * matrix, which then takes the same RQ split into K, R and t that callers can apply to a matrix of
 * their own. The OpenGL conversions carry the half-pixel shift between pixel centres and the image
 * border in both directions. Failure shows in the results: false with reset outputs, NaN vectors
 * or an identity homography, while the plain projections and the camera centre do no checks.
 */
#include "Lib/Geometry/ProjectiveGeometry.h"

#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>

#include <cmath>

namespace Tessarin::ProjectiveGeometry {

bool decomposeProjectionMatrix(Matrix34d const& P, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t,
                               bool properRotation) {
  Eigen::Matrix3d const M = P.leftCols<3>();
  double const scale = M.cwiseAbs().maxCoeff();
  // The determinant grows with the cube of the entries, so the limit does too, and P and 1000 * P
  // get the same verdict.
  if (!(scale > 0) || !M.allFinite() || std::abs(M.determinant()) <= 1e-14 * scale * scale * scale) {
    K.setIdentity();
    R.setIdentity();
    t.setZero();
    return false;
  }
  // RQ decomposition through the QR of the row-reversed transpose: with E the exchange matrix,
  // (E M)^T = Q U gives M = (E U^T E) (E Q^T), upper triangular times orthonormal.
  Eigen::Matrix3d E = Eigen::Matrix3d::Zero();
  E(0, 2) = E(1, 1) = E(2, 0) = 1.0;
  Eigen::HouseholderQR<Eigen::Matrix3d> qr((E * M).transpose());
  Eigen::Matrix3d const Q = qr.householderQ();
  Eigen::Matrix3d const U = qr.matrixQR().triangularView<Eigen::Upper>();
  // Multiplying by E on both sides reverses rows and columns, which turns the lower triangular U^T
  // into an upper triangular factor.
  Eigen::Matrix3d Kraw = E * U.transpose() * E;
  R = E * Q.transpose();
  // QR leaves the signs of the diagonal open. Negating column i here and row i of R cancels in the
  // product, so Kraw * R stays equal to M while the focal lengths become positive.
  for (int i = 0; i < 3; ++i) {
    if (Kraw(i, i) < 0) {
      Kraw.col(i) *= -1.0;
      R.row(i) *= -1.0;
    }
  }
  // Must use Kraw before it is divided by Kraw(2, 2): the last column of P carries the same
  // overall scale, which cancels only in this solve.
  t = Kraw.triangularView<Eigen::Upper>().solve(Eigen::Vector3d(P.col(3)));
  K = Kraw / Kraw(2, 2);
  K(1, 0) = K(2, 0) = K(2, 1) = 0.0;
  if (properRotation && R.determinant() < 0) {
    // Negating R and t together only flips the sign of the homogeneous matrix, so pixels stay the
    // same; in three dimensions it also flips det(R).
    R = -R;
    t = -t;
  }
  return true;
}

Matrix34d convertOpenGlToComputerVisionProjectionMatrix(Eigen::Matrix4d const& G, double w, double h) {
  Eigen::Matrix3d A;
  // Maps device coordinates to pixels. For w = 640, ndc x = -1 gives -320 + 319.5 = -0.5 and x =
  // +1 gives 639.5, the outer edges of the image.
  A << w / 2, 0, (w - 1) / 2, 0, -h / 2, (h - 1) / 2, 0, 0, 1;
  Matrix34d rows;
  rows.row(0) = G.row(0);
  rows.row(1) = G.row(1);
  // Row 2 holds clip depth, which pixels do not need; row 3 is the divisor and becomes the
  // homogeneous third coordinate.
  rows.row(2) = G.row(3);
  return A * rows;
}

void convertOpenGlToComputerVisionProjectionMatrix(Eigen::Matrix4d const& G, double w, double h, Matrix34d& P) {
  P = convertOpenGlToComputerVisionProjectionMatrix(G, w, h);
}

void convertComputerVisionToOpenGlProjectionMatrix(Eigen::Matrix3d const& Kin, Eigen::Matrix3d const& R,
                                                   Eigen::Vector3d const& t, double w, double h, double n, double f,
                                                   Eigen::Matrix4d& projection, Eigen::Matrix4d& modelView,
                                                   bool bottomLeftOrigin) {
  Eigen::Matrix3d const K = Kin / Kin(2, 2);
  double const fx = K(0, 0), s = K(0, 1), cx = K(0, 2), fy = K(1, 1), cy = K(1, 2);
  projection.setZero();
  projection(0, 0) = 2 * fx / w;
  // The skew term changes sign because eye y is the negated camera y. The next entry is negated
  // likewise for z, and vanishes for a centred principal point: w = 640 and cx = 319.5 give 1 -
  // 640 / 640 = 0.
  projection(0, 1) = -2 * s / w;
  projection(0, 2) = 1 - (2 * cx + 1) / w;
  if (bottomLeftOrigin) {
    projection(1, 1) = -2 * fy / h;
    projection(1, 2) = 1 - (2 * cy + 1) / h;
  } else {
    projection(1, 1) = 2 * fy / h;
    projection(1, 2) = (2 * cy + 1) / h - 1;
  }
  // Needs f different from n. With n = 1 and f = 3 the entries are -2 and -3: eye z = -1 gives
  // clip z -1 over w 1, and z = -3 gives 3 over 3, so ndc depth runs from -1 to +1.
  projection(2, 2) = -(f + n) / (f - n);
  projection(2, 3) = -2 * f * n / (f - n);
  projection(3, 2) = -1;

  // Camera (x right, y down, z forward) to eye (x right, y up, looking down -z).
  modelView.setIdentity();
  modelView.block<3, 3>(0, 0) = R;
  modelView.block<3, 1>(0, 3) = t;
  // Flips whole rows, translation included, so that the world point itself changes axes and not
  // just the rotation.
  modelView.row(1) *= -1.0;
  modelView.row(2) *= -1.0;
}

bool computeProjectionMatrix(Eigen::Vector3d const& S, Eigen::Vector3d const& c1, Eigen::Vector3d const& c2,
                             Eigen::Vector3d const& c3, Eigen::Vector3d const& c4, double w, double h,
                             Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t) {
  // Set first so that the early returns below leave defined outputs.
  K.setIdentity();
  R.setIdentity();
  t.setZero();
  if (!(w > 0) || !(h > 0))
    return false;
  // World step per pixel along a row, the mean of both edges. The corners are outer ones, so the
  // divisor is w, not w - 1: edges 8 long across 4 pixels give a step of 2.
  Eigen::Vector3d const ex = ((c2 - c1) + (c3 - c4)) / (2 * w);
  Eigen::Vector3d const ey = ((c4 - c1) + (c3 - c2)) / (2 * h);
  Eigen::Vector3d const centre = (c1 + c2 + c3 + c4) / 4;
  // Detector point of pixel (0, 0), the centre of the first pixel.
  Eigen::Vector3d const x00 = centre - 0.5 * (w - 1) * ex - 0.5 * (h - 1) * ey;
  Eigen::Matrix3d D;
  D.col(0) = ex;
  D.col(1) = ey;
  D.col(2) = x00 - S;
  // Dividing the determinant by the three lengths leaves a measure of the angles alone,
  // independent of unit and pixel size.
  double const norms = ex.norm() * ey.norm() * (x00 - S).norm();
  if (!(norms > 0) || !D.allFinite() || std::abs(D.determinant()) <= 1e-12 * norms)
    return false;
  // A point Y on the ray through pixel (u, v) satisfies Y - S ~ D (u, v, 1), so P = D^-1 [I | -S].
  Eigen::Matrix3d const Dinv = D.inverse();
  Matrix34d P;
  P.leftCols<3>() = Dinv;
  P.col(3) = -Dinv * S;
  // Keeps the sign of P, so a mirrored detector stays visible as det(R) = -1 instead of being
  // absorbed into R and t.
  return decomposeProjectionMatrix(P, K, R, t, false);
}

Eigen::Vector2d project(Matrix34d const& P, Eigen::Vector3d const& X) {
  Eigen::Vector3d const p = P * X.homogeneous();
  return p.hnormalized();
}

Eigen::Vector3d projectGl(Eigen::Matrix4d const& G, Eigen::Vector3d const& X) {
  Eigen::Vector4d const c = G * X.homogeneous();
  return c.hnormalized();
}

Eigen::Vector3d cameraCenter(Matrix34d const& P) {
  Eigen::Matrix3d const M = P.leftCols<3>();
  // Solves M C + p4 = 0 for the centre C. M must be invertible, as partial pivoting does not
  // report a singular block.
  return -M.partialPivLu().solve(Eigen::Vector3d(P.col(3)));
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> reproject(Eigen::Matrix4d const& G, Eigen::Vector2d const& point,
                                                      double width) {
  Eigen::Vector3d const nan = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  Eigen::FullPivLU<Eigen::Matrix4d> lu(G);
  if (!lu.isInvertible() || !(width > 0)) return {nan, nan};
  Eigen::Matrix4d const inv = lu.inverse();
  // The source is where every clip-space ray meets: the point with x = y = w = 0 in clip space.
  Eigen::Vector4d const s4 = inv * Eigen::Vector4d(0, 0, 1, 0);
  // A vanishing fourth coordinate puts the source at infinity, as in a parallel projection, where
  // no finite source exists.
  if (std::abs(s4[3]) < 1e-300) return {nan, nan};
  Eigen::Vector3d const source = s4.hnormalized();
  auto farPoint = [&](double u, double v) {
    return (inv * Eigen::Vector4d(2 * u - 1, 1 - 2 * v, 1, 1)).hnormalized().eval();
  };
  double const rowLength = (farPoint(1, point.y()) - farPoint(0, point.y())).norm();
  if (!(rowLength > 0)) return {nan, nan};
  Eigen::Vector3d const onFar = farPoint(point.x(), point.y());
  // Similar triangles about the source: if the row is 800 long on the far plane and width is 400,
  // the point moves to half its far distance.
  return {source + (onFar - source) * (width / rowLength), source};
}

Eigen::Matrix3d computeHomography2D(std::vector<Eigen::Vector3d> const& from, std::vector<Eigen::Vector3d> const& to) {
  // Only the first four pairs are used; further ones are ignored.
  if (from.size() < 4 || to.size() < 4) return Eigen::Matrix3d::Identity();
  Eigen::Matrix<double, 8, 8> A;
  Eigen::Matrix<double, 8, 1> b;
  for (int i = 0; i < 4; ++i) {
    double const x = from[i].x() / from[i].z(), y = from[i].y() / from[i].z();
    double const u = to[i].x() / to[i].z(), v = to[i].y() / to[i].z();
    // Comes from u * (h6 x + h7 y + 1) = h0 x + h1 y + h2. Fixing the last entry at 1 leaves eight
    // unknowns for eight equations; a mapping that sends the origin to infinity has no such form
    // and makes the system singular.
    A.row(2 * i) << x, y, 1, 0, 0, 0, -u * x, -u * y;
    A.row(2 * i + 1) << 0, 0, 0, x, y, 1, -v * x, -v * y;
    b[2 * i] = u;
    b[2 * i + 1] = v;
  }
  Eigen::FullPivLU<Eigen::Matrix<double, 8, 8>> lu(A);
  if (!lu.isInvertible()) return Eigen::Matrix3d::Identity();
  Eigen::Matrix<double, 8, 1> h = lu.solve(b);
  Eigen::Matrix3d H;
  H << h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1;
  return H;
}

}  // namespace Tessarin::ProjectiveGeometry
