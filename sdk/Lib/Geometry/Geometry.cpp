/*
 * Fits a circle in space by reducing it to a plane problem: the principal axes of the points give
 * the plane, a linear fit and optional refinement find the circle there, and the result is mapped
 * back with an oriented frame. Two independent generators return evenly spread unit vectors on the
 * sphere and the circle, or an empty list for n below 1.
 */
#include "Lib/Geometry/Geometry.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tessarin::Geometry {

int fitCircle3D(std::vector<Eigen::Vector3d> const& points, Eigen::Vector3d& centreOut, double& radiusOut,
                Eigen::Matrix3d& rotationOut, double* residual, bool refine) {
  size_t const n = points.size();
  if (n < 3)
    return 1;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (auto const& p : points)
    mean += p;
  mean /= static_cast<double>(n);
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (auto const& p : points)
    scatter += (p - mean) * (p - mean).transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(scatter);
  Eigen::Vector3d const ev = es.eigenvalues();  // ascending
  // A vanishing middle eigenvalue means the points lie on a line and span no plane; the negated
  // test also catches coincident points and NaN.
  if (!(ev[2] > 0) || ev[1] <= 1e-12 * ev[2])
    return 2;
  Eigen::Vector3d const u = es.eigenvectors().col(2);
  Eigen::Vector3d const v = es.eigenvectors().col(1);
  // The direction of least spread is the plane normal. Its sign is arbitrary here and is settled
  // by the turn test further down.
  Eigen::Vector3d normal = es.eigenvectors().col(0);

  // Algebraic (Kasa) fit in the plane: x^2 + y^2 + D x + E y + F = 0.
  Eigen::MatrixXd A(n, 3);
  Eigen::VectorXd b(n);
  std::vector<Eigen::Vector2d> q(n);
  for (size_t i = 0; i < n; ++i) {
    Eigen::Vector3d const d = points[i] - mean;
    q[i] = Eigen::Vector2d(u.dot(d), v.dot(d));
    A(i, 0) = q[i].x();
    A(i, 1) = q[i].y();
    A(i, 2) = 1.0;
    b[i] = -q[i].squaredNorm();
  }
  Eigen::Vector3d const sol = A.colPivHouseholderQr().solve(b);
  // Completing the square gives centre (-D/2, -E/2) and r^2 = |c|^2 - F; D = -2, E = 0, F = -3
  // yields centre (1, 0) and radius 2.
  Eigen::Vector2d c(-sol[0] / 2, -sol[1] / 2);
  double const r2 = c.squaredNorm() - sol[2];
  if (!(r2 > 0) || !std::isfinite(r2))
    return 2;
  double r = std::sqrt(r2);

  if (refine) {
    for (int it = 0; it < 20; ++it) {
      Eigen::MatrixXd J(n, 3);
      Eigen::VectorXd res(n);
      for (size_t i = 0; i < n; ++i) {
        Eigen::Vector2d const d = q[i] - c;
        double const dist = d.norm();
        // A point exactly on the centre has no radial direction, and the Jacobian would divide by
        // zero.
        if (dist == 0)
          return 2;
        res[i] = dist - r;
        J(i, 0) = -d.x() / dist;
        J(i, 1) = -d.y() / dist;
        J(i, 2) = -1.0;
      }
      Eigen::Vector3d const step = J.colPivHouseholderQr().solve(-res);
      c += step.head<2>();
      r += step[2];
      if (step.norm() <= 1e-14 * (1.0 + r))
        break;
    }
    if (!(r > 0) || !std::isfinite(r))
      return 2;
  }

  Eigen::Vector3d const centre = mean + c.x() * u + c.y() * v;
  // Orientation: the points run counter-clockwise about the normal.
  double turn = 0.0;
  // Sums the signed turn over consecutive points, without the closing pair from last to first.
  for (size_t i = 0; i + 1 < n; ++i)
    turn += (points[i] - centre).cross(points[i + 1] - centre).dot(normal);
  if (turn < 0)
    normal = -normal;
  Eigen::Vector3d x = points[0] - centre;
  // Removing the part along the normal keeps the x axis in the plane; if nothing is left, the
  // in-plane axis u takes over.
  x -= normal * normal.dot(x);
  if (x.norm() <= 1e-12 * r)
    x = u;
  x.normalize();
  Eigen::Vector3d const y = normal.cross(x);

  Eigen::Matrix3d rot;
  rot.row(0) = x.transpose();
  rot.row(1) = y.transpose();
  rot.row(2) = normal.transpose();

  if (residual) {
    double sum = 0.0;
    for (auto const& p : points) {
      Eigen::Vector3d const l = rot * (p - centre);
      double const radial = std::hypot(l.x(), l.y()) - r;
      // The squared distance to the circle is the radial error squared plus the height above the
      // plane squared.
      sum += radial * radial + l.z() * l.z();
    }
    *residual = std::sqrt(sum / static_cast<double>(n));
  }
  centreOut = centre;
  radiusOut = r;
  rotationOut = rot;
  return 0;
}

std::vector<Eigen::Vector3d> uniformDistributedPointsOnSphere(int n) {
  std::vector<Eigen::Vector3d> out;
  if (n < 1) return out;
  out.reserve(static_cast<std::size_t>(n));
  double const golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  for (int k = 0; k < n; ++k) {
    // Heights are the middles of n equal bands, which have equal area on a sphere: n = 4 gives
    // 0.75, 0.25, -0.25, -0.75, so no point sits on a pole.
    double const z = 1.0 - (2.0 * k + 1.0) / n;
    double const r = std::sqrt(std::max(0.0, 1.0 - z * z));
    double const a = golden * k;
    out.emplace_back(r * std::cos(a), r * std::sin(a), z);
  }
  return out;
}

std::vector<Eigen::Vector2d> uniformDistributedPointsOnCircle(int n) {
  std::vector<Eigen::Vector2d> out;
  if (n < 1) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    double const a = 2.0 * std::numbers::pi * k / n;
    out.emplace_back(std::cos(a), std::sin(a));
  }
  return out;
}

}  // namespace Tessarin::Geometry
