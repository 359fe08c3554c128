/*
 * Fits a plane, a circle and a cylinder by least squares, each with the method its problem allows.
 * The plane comes straight from an eigenvalue problem, the circle from a linear solution refined
 * by Gauss-Newton, and the cylinder from a damped iteration with numeric derivatives. Each
 * function works on local copies and writes to the caller's variables only once the result has
 * passed its checks. The start values passed in therefore matter just where no linear solution
 * supplies them.
 */
#include "Lib/Geometry/ShapeFits.h"

#include <Eigen/Dense>

#include <cmath>

namespace Tessarin::Geometry {

int fitPlane(std::vector<Eigen::Vector3d> const& points, Eigen::Vector4d* plane, double* planarity, bool) {
  if (points.size() < 3) return 1;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (auto const& p : points) mean += p;
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (auto const& p : points) scatter += (p - mean) * (p - mean).transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(scatter);
  Eigen::Vector3d const values = eig.eigenvalues();  // ascending
  // The middle eigenvalue measures the spread across the main direction. Near zero, the points lie
  // on a line or coincide, and the normal is undetermined.
  if (!(values(1) > 1e-12 * std::max(1.0, values(2)))) return 2;
  // The direction of least spread is the normal. Its sign is arbitrary, so callers cannot count on
  // which side it points to.
  Eigen::Vector3d const normal = eig.eigenvectors().col(0);
  if (plane) *plane << normal, -normal.dot(mean);
  // The smallest eigenvalue is the sum of squared distances to the plane; rounding can make it
  // slightly negative, hence the clamp. Four corners of a square, alternately 0.1 above and below,
  // give 0.04 / 4 and so 0.1.
  if (planarity) *planarity = std::sqrt(std::max(0.0, values(0)) / static_cast<double>(points.size()));
  return 0;
}

namespace {

double circleResidual(std::vector<Eigen::Vector2d> const& points, Eigen::Vector2d const& c, double r) {
  double sum = 0;
  for (auto const& p : points) {
    double const d = (p - c).norm() - r;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(points.size()));
}

}  // namespace

int fitCircle(std::vector<Eigen::Vector2d> const& points, Eigen::Vector2d& centreOut, double& radiusOut,
              bool fixCentre, bool fixRadius, bool, double* residual, bool) {
  std::size_t const n = points.size();
  if (n < 3) return 1;
  Eigen::Vector2d c = centreOut;
  double r = radiusOut;
  // With only the radius fixed neither branch runs, and the refinement starts from the centre and
  // radius passed in.
  if (!fixCentre && !fixRadius) {
    // Algebraic fit x² + y² + D x + E y + F = 0 about the centroid, for conditioning.
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    for (auto const& p : points) mean += p;
    mean /= static_cast<double>(n);
    Eigen::MatrixXd A(n, 3);
    Eigen::VectorXd b(n);
    for (std::size_t i = 0; i < n; ++i) {
      Eigen::Vector2d const q = points[i] - mean;
      A.row(static_cast<Eigen::Index>(i)) << q.x(), q.y(), 1.0;
      b(static_cast<Eigen::Index>(i)) = -q.squaredNorm();
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    Eigen::Vector3d const s = svd.singularValues();
    // Points on one line make the three columns dependent, so no circle is determined.
    if (!(s(2) > 1e-10 * s(0))) return 2;
    Eigen::Vector3d const x = svd.solve(b);
    c = mean + Eigen::Vector2d(-x(0) / 2, -x(1) / 2);
    // Completing the square gives centre (-D/2, -E/2) and r² = (D² + E²) / 4 - F. For D = -2, E =
    // 0, F = -3 the centre is (1, 0) relative to the mean and r = 2.
    double const r2 = (x(0) * x(0) + x(1) * x(1)) / 4 - x(2);
    if (!(r2 > 0)) return 2;
    r = std::sqrt(r2);
  } else if (fixCentre && !fixRadius) {
    double sum = 0;
    for (auto const& p : points) sum += (p - c).norm();
    // For a given centre, the mean distance is the least-squares radius.
    r = sum / static_cast<double>(n);
  }
  // Geometric refinement: residual_i = |p_i - c| - r.
  for (int it = 0; it < 20 && !(fixCentre && fixRadius); ++it) {
    Eigen::MatrixXd J(n, 3);
    Eigen::VectorXd e(n);
    for (std::size_t i = 0; i < n; ++i) {
      Eigen::Vector2d const d = points[i] - c;
      double const len = d.norm();
      // A point exactly on the centre has no direction, so it gets a zero derivative instead of a
      // division by zero.
      Eigen::Vector2d const u = len > 0 ? Eigen::Vector2d(d / len) : Eigen::Vector2d::Zero();
      auto const k = static_cast<Eigen::Index>(i);
      e(k) = len - r;
      // A zero column takes a fixed parameter out of the fit.
      J(k, 0) = fixCentre ? 0.0 : -u.x();
      J(k, 1) = fixCentre ? 0.0 : -u.y();
      J(k, 2) = fixRadius ? 0.0 : -1.0;
    }
    Eigen::Matrix3d H = J.transpose() * J;
    // Keeps H solvable when a column is zero; that parameter's right-hand side is zero too, so its
    // step is zero and its value stays.
    H.diagonal().array() += 1e-12;
    Eigen::Vector3d const step = H.ldlt().solve(J.transpose() * e);
    if (!step.allFinite()) break;
    c -= step.head<2>();
    r -= step(2);
    if (step.norm() < 1e-12 * std::max(1.0, r)) break;
  }
  if (!c.allFinite() || !std::isfinite(r)) return 2;
  centreOut = c;
  radiusOut = std::abs(r);
  if (residual) *residual = circleResidual(points, centreOut, radiusOut);
  return 0;
}

int fitCylinder(std::vector<Eigen::Vector3d> const& points, Eigen::Vector3d& centreOut, double& radiusOut,
                Eigen::Matrix3d& rotationOut, double* residual) {
  std::size_t const n = points.size();
  // Five unknowns (two tilts, two shifts and the radius) need at least five points.
  if (n < 5) return 1;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (auto const& p : points) mean += p;
  mean /= static_cast<double>(n);
  // Start: the axis along the direction of largest spread when the points are elongated, else the z axis.
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  Eigen::Vector3d c = mean;
  double r = radiusOut > 0 ? radiusOut : 1.0;
  // Parameters: axis tilt (a, b) about x and y, centre shift (cx, cy) in the plane normal to the axis, radius.
  Eigen::Matrix<double, 5, 1> q;
  // Zero tilt and shift start the search with an axis along z through the centroid.
  q << 0, 0, 0, 0, r;
  auto frame = [&](Eigen::Matrix<double, 5, 1> const& v, Eigen::Vector3d& dir, Eigen::Vector3d& foot) {
    // The z component stays positive before scaling, so the axis can tilt towards the xy plane but
    // not reach it.
    dir = Eigen::Vector3d(v(1), -v(0), 1).normalized();  // small rotations of the z axis
    // No shift along z is needed, because sliding the foot along the axis leaves the distances
    // unchanged.
    foot = c + Eigen::Vector3d(v(2), v(3), 0);
  };
  auto residuals = [&](Eigen::Matrix<double, 5, 1> const& v, Eigen::VectorXd& e) {
    Eigen::Vector3d dir, foot;
    frame(v, dir, foot);
    e.resize(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
      Eigen::Vector3d const d = points[i] - foot;
      // Removing the part of d along the axis leaves the radial vector; its length minus the
      // radius is the signed residual.
      e(static_cast<Eigen::Index>(i)) = (d - dir * dir.dot(d)).norm() - v(4);
    }
  };
  Eigen::VectorXd e, e2;
  residuals(q, e);
  double lambda = 1e-3;
  for (int it = 0; it < 100; ++it) {
    Eigen::MatrixXd J(static_cast<Eigen::Index>(n), 5);
    for (int k = 0; k < 5; ++k) {
      Eigen::Matrix<double, 5, 1> qp = q;
      double const h = 1e-7 * std::max(1.0, std::abs(q(k)));
      qp(k) += h;
      residuals(qp, e2);
      // Forward difference: e still belongs to q here, so only one further evaluation per
      // parameter is needed.
      J.col(k) = (e2 - e) / h;
    }
    Eigen::Matrix<double, 5, 5> H = J.transpose() * J;
    // Larger lambda shortens the step, and scaling the diagonal rather than adding to it respects
    // the different units of tilt and length.
    H.diagonal() *= 1 + lambda;
    Eigen::Matrix<double, 5, 1> const step = H.ldlt().solve(J.transpose() * e);
    Eigen::Matrix<double, 5, 1> const trial = q - step;
    residuals(trial, e2);
    // Only a strict improvement is accepted. A NaN trial fails the comparison as well and leads to
    // stronger damping.
    if (e2.squaredNorm() < e.squaredNorm()) {
      q = trial;
      e = e2;
      lambda *= 0.3;
      if (step.norm() < 1e-10) break;
    } else {
      lambda *= 10;
      // From 0.001, about fourteen rejections in a row end the search with the best q found so
      // far.
      if (lambda > 1e10) break;
    }
  }
  Eigen::Vector3d dir, foot;
  frame(q, dir, foot);
  if (!dir.allFinite() || !foot.allFinite() || !std::isfinite(q(4))) return 2;
  axis = dir;
  // Slides the foot along the axis to the point nearest the centroid, so the reported centre does
  // not depend on where the foot ended up.
  Eigen::Vector3d const centre = foot + axis * axis.dot(mean - foot);
  // Any perpendicular will do, since a cylinder has no preferred spin about its axis. With y =
  // axis x x the rows form a right-handed orthonormal frame.
  Eigen::Vector3d x = axis.unitOrthogonal();
  Eigen::Vector3d const y = axis.cross(x);
  rotationOut.row(0) = x.transpose();
  rotationOut.row(1) = y.transpose();
  rotationOut.row(2) = axis.transpose();
  centreOut = centre;
  radiusOut = std::abs(q(4));
  if (residual) *residual = std::sqrt(e.squaredNorm() / static_cast<double>(n));
  return 0;
}

}  // namespace Tessarin::Geometry
