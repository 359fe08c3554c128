/*
 * Lays a control grid over the image extent, centred on the image-space origin, and evaluates the
 * displacement at a point as a weighted sum of at most 64 control points. The constructor fixes
 * the grid size and starts with zero displacements. setDisplacement accepts only a list of that
 * same length, which displacement relies on because it indexes without a check.
 */
#include "Lib/FreeFormDeformation.h"

#include "Lib/SharedImage.h"

#include <algorithm>
#include <cmath>

namespace Tessarin {

namespace {

// Uniform cubic B-spline weights of the four control points around a cell at fraction t.
void bspline(double t, double w[4]) {
  // The weights sum to 1, so equal displacements move everything equally; at t = 0 they are 1/6,
  // 4/6, 1/6 and 0.
  double const u = 1 - t;
  w[0] = u * u * u / 6;
  w[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
  w[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
  w[3] = t * t * t / 6;
}

}  // namespace

FreeFormDeformation::FreeFormDeformation(Eigen::Vector3i const& subdivisions, SharedImage const& image)
    : m_subdivisions(subdivisions.cwiseMax(0)) {
  ImageDescriptorWorld const d = image.descriptorWorld();
  Eigen::Vector3d const extent = d.size().cast<double>().cwiseProduct(d.spacing());
  m_origin = -extent / 2;
  for (int a = 0; a < 3; ++a) {
    m_grid[a] = m_subdivisions[a] > 0 ? m_subdivisions[a] + 3 : 1;
    m_cell[a] = m_subdivisions[a] > 0 ? extent[a] / m_subdivisions[a] : 1.0;
  }
  m_displacements.assign(static_cast<std::size_t>(m_grid.prod()), Eigen::Vector2f::Zero());
}

bool FreeFormDeformation::setDisplacement(std::vector<Eigen::Vector2f> const& displacements) {
  if (displacements.size() != m_displacements.size()) return false;
  m_displacements = displacements;
  return true;
}

Eigen::Vector3d FreeFormDeformation::displacement(Eigen::Vector3d const& imagePoint) const {
  // Per axis: the first of the four control points and their weights (one point of weight 1 without cells).
  int first[3];
  double w[3][4];
  int count[3];
  for (int a = 0; a < 3; ++a) {
    // The second test covers an axis of zero extent, where the division by the cell size below
    // would fail.
    if (m_subdivisions[a] == 0 || !(m_cell[a] > 0)) {
      first[a] = 0;
      count[a] = 1;
      w[a][0] = 1;
      continue;
    }
    double const u = std::clamp((imagePoint[a] - m_origin[a]) / m_cell[a], 0.0, double(m_subdivisions[a]));
    // At the upper edge of 4 cells u is 4; the cell is held at 3 with fraction 1, so the last
    // point read is 6, the end of the 7-point grid.
    int const cell = std::min(static_cast<int>(std::floor(u)), m_subdivisions[a] - 1);
    bspline(u - cell, w[a]);
    first[a] = cell;  // control point k sits at knot k - 1
    count[a] = 4;
  }
  Eigen::Vector2d v = Eigen::Vector2d::Zero();
  for (int k = 0; k < count[2]; ++k)
    for (int j = 0; j < count[1]; ++j)
      for (int i = 0; i < count[0]; ++i) {
        double const weight = w[0][i] * w[1][j] * w[2][k];
        std::size_t const index =
            (static_cast<std::size_t>(first[2] + k) * m_grid[1] + (first[1] + j)) * m_grid[0] + (first[0] + i);
        v += weight * m_displacements[index].cast<double>();
      }
  return Eigen::Vector3d(v.x(), v.y(), 0);
}

}  // namespace Tessarin
