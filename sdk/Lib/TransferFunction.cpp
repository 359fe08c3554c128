/*
 * Builds a key-point list from a colormap and evaluates such lists by linear interpolation.
 * evaluate() depends on each tissue's points being sorted by position, which deriveFrom() ensures
 * by walking the entries in order.
 */
#include "Lib/TransferFunction.h"

#include <algorithm>

#include "Lib/GlColormap.h"

namespace Tessarin {

void TransferFunction::deriveFrom(GlColormap const& colormap, int mode) {
  Tissue t;
  int const n = colormap.size();
  for (int i = 0; i < n; ++i) {
    // Five entries land at 0, 0.25, 0.5, 0.75 and 1; a single entry sits at 0, avoiding a division
    // by zero.
    double const pos = n > 1 ? double(i) / (n - 1) : 0.0;
    Eigen::Vector4d const c = colormap.entry(i);
    Eigen::Vector3d const rgb = (mode & Colours) ? Eigen::Vector3d(c.head<3>()) : Eigen::Vector3d::Constant(pos);
    double const a = (mode & AlphaRamp) ? pos : c[3];
    t.keyPoints.push_back({pos, rgb[0], rgb[1], rgb[2], a});
  }
  m_tissues.assign(1, std::move(t));
}

Eigen::Vector4d TransferFunction::evaluate(double position) const {
  for (Tissue const& t : m_tissues) {
    auto const& k = t.keyPoints;
    if (k.empty() || position < k.front()[0] || position > k.back()[0]) continue;
    // The range test above guarantees a hit, and hi is the first point only when position equals
    // its position, so lo exists otherwise.
    auto hi = std::lower_bound(k.begin(), k.end(), position, [](KeyPoint const& p, double v) { return p[0] < v; });
    if (hi == k.begin()) return Eigen::Vector4d((*hi)[1], (*hi)[2], (*hi)[3], (*hi)[4]);
    auto lo = hi - 1;
    double const span = (*hi)[0] - (*lo)[0];
    double const f = span > 0 ? (position - (*lo)[0]) / span : 0.0;
    Eigen::Vector4d out;
    // Between points at 0.2 and 0.6, position 0.3 gives f = 0.25. Element 0 holds the position,
    // hence c + 1.
    for (int c = 0; c < 4; ++c) out[c] = (1 - f) * (*lo)[std::size_t(c + 1)] + f * (*hi)[std::size_t(c + 1)];
    return out;
  }
  // Also reached for a position that lies outside every tissue, not just for an empty function.
  double const g = std::clamp(position, 0.0, 1.0);
  return Eigen::Vector4d(g, g, g, 1.0);
}

bool TransferFunction::operator==(TransferFunction const& o) const {
  if (m_tissues.size() != o.m_tissues.size()) return false;
  for (std::size_t i = 0; i < m_tissues.size(); ++i)
    if (m_tissues[i].keyPoints != o.m_tissues[i].keyPoints) return false;
  return true;
}

}  // namespace Tessarin
