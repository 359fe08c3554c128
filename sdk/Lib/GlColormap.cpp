/*
 * Fills the table once, in the constructor, by sampling the preset's colour stops at evenly spaced
 * positions from t = 0 to t = 1.
 */
#include "Lib/GlColormap.h"

#include <algorithm>
#include <array>

namespace Tessarin {

namespace {
// Piecewise-linear colour at t in [0, 1] through equally spaced stops.
template <std::size_t N>
Eigen::Vector3d through(std::array<Eigen::Vector3d, N> const& stops, double t) {
  double const s = std::clamp(t, 0.0, 1.0) * double(N - 1);
  // The cap at N - 2 keeps i + 1 valid at t = 1, where f becomes 1 and picks the last stop. With 5
  // stops, t = 0.6 gives s = 2.4, i = 2 and f = 0.4.
  std::size_t const i = std::min(std::size_t(s), N - 2);
  double const f = s - double(i);
  return (1 - f) * stops[i] + f * stops[i + 1];
}
}  // namespace

GlColormap::GlColormap(int preset, int size, int) : m_preset(preset) {
  // At least two entries keep the divisor n - 1 above zero.
  int const n = std::max(2, size);
  m_entries.resize(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    double const t = double(i) / (n - 1);
    Eigen::Vector3d c;
    switch (preset) {
      case Hot: c = through<4>({Eigen::Vector3d(0, 0, 0), {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}, t); break;
      case Rainbow:
        c = through<5>({Eigen::Vector3d(0, 0, 1), {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, t);
        break;
      default: c = Eigen::Vector3d::Constant(t); break;
    }
    m_entries[std::size_t(i)] = Eigen::Vector4d(c.x(), c.y(), c.z(), 1.0);
  }
}

}  // namespace Tessarin
