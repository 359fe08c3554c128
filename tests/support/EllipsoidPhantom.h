#pragma once
// The analytic phantom of the reconstruction accuracy tests: ellipsoids of constant value, the value at a
// point (the sum over the ellipsoids holding it) and the exact line integral along a ray.
#include <Eigen/Core>

#include <cmath>
#include <vector>

namespace Tessarin::phantom {

struct Ellipsoid {
  Eigen::Vector3d centre, radii;
  double value;
};

inline double phantomValue(std::vector<Ellipsoid> const& phantom, Eigen::Vector3d const& p) {
  double v = 0;
  for (auto const& e : phantom)
    if (((p - e.centre).cwiseQuotient(e.radii)).squaredNorm() <= 1.0) v += e.value;
  return v;
}

/// Length of the line p + t d (all t) inside the ellipsoid.
inline double chord(Ellipsoid const& e, Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
  Eigen::Vector3d const q = (p - e.centre).cwiseQuotient(e.radii), k = d.cwiseQuotient(e.radii);
  double const a = k.squaredNorm(), b = 2 * q.dot(k), c = q.squaredNorm() - 1;
  double const disc = b * b - 4 * a * c;
  return disc > 0 ? std::sqrt(disc) / a * d.norm() : 0.0;
}

/// The line integral of the phantom along the line p + t d.
inline double lineIntegral(std::vector<Ellipsoid> const& phantom, Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
  double v = 0;
  for (auto const& e : phantom) v += e.value * chord(e, p, d);
  return v;
}

}  // namespace Tessarin::phantom
