/*
 * The constructor sorts and filters the points and solves once for the second derivatives at the
 * knots; evaluate() only reads them, picking the segment around x or an end tangent.
 */
#include "Lib/Curve.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tessarin {

Curve::Curve(std::vector<double> const& xs, std::vector<double> const& ys) {
  std::size_t const n0 = std::min(xs.size(), ys.size());
  std::vector<std::size_t> order(n0);
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return xs[a] < xs[b]; });
  for (std::size_t i : order) {
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
    // Keeps the knots strictly increasing, so no segment width used as a divisor is 0. A point
    // dropped above for a non-finite y does not block a later one with the same x.
    if (!m_x.empty() && m_x.back() == xs[i]) continue;
    m_x.push_back(xs[i]);
    m_y.push_back(ys[i]);
  }
  std::size_t const n = m_x.size();
  m_m.assign(n, 0.0);
  // With two knots the second derivatives stay 0 and the curve is the straight line through them.
  if (n < 3) return;
  // Tridiagonal system of the natural spline, solved by the Thomas algorithm.
  std::vector<double> c(n, 0.0), d(n, 0.0);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    double const h0 = m_x[i] - m_x[i - 1], h1 = m_x[i + 1] - m_x[i];
    double const a = h0, b = 2.0 * (h0 + h1), cc = h1;
    double const r = 6.0 * ((m_y[i + 1] - m_y[i]) / h1 - (m_y[i] - m_y[i - 1]) / h0);
    // Stays positive, because b is 2 (h0 + h1) and each c lies between 0 and 1/2.
    double const denom = b - a * c[i - 1];
    c[i] = cc / denom;
    d[i] = (r - a * d[i - 1]) / denom;
  }
  // Back substitution over the inner knots only; both ends keep the 0 of the natural spline.
  // Stopping at 1 also keeps the unsigned index from wrapping.
  for (std::size_t i = n - 2; i >= 1; --i) m_m[i] = d[i] - c[i] * m_m[i + 1];
}

double Curve::evaluate(double x) const {
  std::size_t const n = m_x.size();
  if (std::isnan(x)) return x;
  if (n == 0) return 0.0;
  if (n == 1) return m_y[0];
  auto slopeAt = [&](std::size_t i, bool right) {
    // Derivative at knot i from the segment on its left (right = false) or right.
    std::size_t const k = right ? i : i - 1;
    double const h = m_x[k + 1] - m_x[k];
    double const s = (m_y[k + 1] - m_y[k]) / h;
    // For points (0, 0), (1, 1), (2, 0) the middle second derivative is -3, so the slope at the
    // first knot is 1 + 3 / 6 = 1.5 and x = -1 gives -1.5.
    return right ? s - h * (2.0 * m_m[k] + m_m[k + 1]) / 6.0 : s + h * (m_m[k] + 2.0 * m_m[k + 1]) / 6.0;
  };
  if (x <= m_x[0]) return m_y[0] + (x - m_x[0]) * slopeAt(0, true);
  if (x >= m_x[n - 1]) return m_y[n - 1] + (x - m_x[n - 1]) * slopeAt(n - 1, false);
  // x is strictly between the end knots here, so k + 1 is a valid index.
  std::size_t const k = std::size_t(std::upper_bound(m_x.begin(), m_x.end(), x) - m_x.begin()) - 1;
  double const h = m_x[k + 1] - m_x[k];
  double const a = (m_x[k + 1] - x) / h, b = (x - m_x[k]) / h;
  // With the same three points, x = 0.5 gives 0.5 + 0.375 * 3 / 6 = 0.6875.
  return a * m_y[k] + b * m_y[k + 1] + ((a * a * a - a) * m_m[k] + (b * b * b - b) * m_m[k + 1]) * h * h / 6.0;
}

}  // namespace Tessarin
