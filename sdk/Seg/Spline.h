#pragma once
// A smooth curve through 3-D control points (world mm): an interpolating B-spline of degree
// min(3, points - 1), parametrised by chord length from 0 at the first point to 1 at the last. One point
// gives that point everywhere; none gives the origin. Tests: tests/ml/HostStandInsTest.
#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tessarin {

class Spline {
public:
  Spline();
  explicit Spline(std::vector<Eigen::Vector3d> controlPoints);
  ~Spline();
  Spline(Spline const& other);
  Spline& operator=(Spline const& other);

  std::vector<Eigen::Vector3d> const& controlPoints() const { return m_points; }
  /// The curve at t in [0, 1] (clamped).
  Eigen::Vector3d operator()(double t) const;
  /// The polyline length through `samples` + 1 evenly spaced parameters.
  double length(int samples = 256) const;

private:
  struct Impl;
  std::vector<Eigen::Vector3d> m_points;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Tessarin
