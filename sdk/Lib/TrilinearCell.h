#pragma once
// The eight grid neighbours of a continuous pixel position and their trilinear weights, the position
// clamped to the grid (edge values hold beyond it; a non-finite coordinate reads index 0). Shared by the
// dense deformation and the baking that samples images through it.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace Tessarin::detail {

struct TrilinearCell {
  int lo[3], hi[3];
  double f[3];

  /// Corner k (bit 0: x, bit 1: y, bit 2: z set = the upper neighbour).
  double weight(int k) const {
    return (k & 1 ? f[0] : 1 - f[0]) * (k & 2 ? f[1] : 1 - f[1]) * (k & 4 ? f[2] : 1 - f[2]);
  }
  int x(int k) const { return k & 1 ? hi[0] : lo[0]; }
  int y(int k) const { return k & 2 ? hi[1] : lo[1]; }
  int z(int k) const { return k & 4 ? hi[2] : lo[2]; }
};

/// The cell of pixel position q on a grid of extent n; `nearest` rounds q first (one corner of weight 1).
inline TrilinearCell trilinearCell(Eigen::Vector3d const& q, int const n[3], bool nearest = false) {
  TrilinearCell cell;
  for (int a = 0; a < 3; ++a) {
    double c = std::isfinite(q[a]) ? std::clamp(q[a], 0.0, double(n[a] - 1)) : 0.0;
    if (nearest) c = std::round(c);
    cell.lo[a] = std::min(int(std::floor(c)), n[a] - 1);
    cell.hi[a] = std::min(cell.lo[a] + 1, n[a] - 1);
    cell.f[a] = c - cell.lo[a];
  }
  return cell;
}

}  // namespace Tessarin::detail
