#pragma once
// A smooth curve through given points: the natural cubic spline (second derivative 0 at both ends) through
// (xs[i], ys[i]). Points are ordered by x; of points with equal x the first is kept. Outside [x0, xn] the curve
// continues along its end tangents (the spline's natural continuation). One point gives a constant, none 0.
// Tests: tests/sdk/Lib/CurveTest.cpp.
#include <vector>

namespace Tessarin {

class Curve {
public:
  Curve() = default;
  Curve(std::vector<double> const& xs, std::vector<double> const& ys);

  /// Value at x (NaN for NaN); safe to call from several threads.
  double evaluate(double x) const;
  int size() const { return static_cast<int>(m_x.size()); }

private:
  std::vector<double> m_x, m_y, m_m;  // m: second derivatives at the knots
};

}  // namespace Tessarin
