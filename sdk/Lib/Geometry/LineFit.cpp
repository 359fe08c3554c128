/*
 * Scores candidate lines through pairs of points by how many points lie within the threshold, then
 * passes the largest set to leastSquares for the final slope and intercept. The returned inliers
 * are those of the winning pair's line; they are not tested again against the refitted one.
 */
#include "Lib/Geometry/LineFit.h"

#include "Core/Random.h"

#include <cmath>
#include <limits>
#include <utility>

namespace Tessarin::Geometry {

namespace {

// Least-squares y = a x + b through the chosen points; false when their x values coincide.
bool leastSquares(std::vector<Eigen::Vector2d> const& points, std::vector<int> const& chosen, double& a, double& b) {
  double n = 0, sx = 0, sy = 0;
  for (int i : chosen) {
    sx += points[i].x();
    sy += points[i].y();
    n += 1;
  }
  if (n < 2) return false;
  double mx = sx / n, my = sy / n, sxx = 0, sxy = 0;
  for (int i : chosen) {
    double dx = points[i].x() - mx;
    sxx += dx * dx;
    sxy += dx * (points[i].y() - my);
  }
  // No spread in x means a vertical line, which y = a x + b cannot express; a and b stay
  // untouched.
  if (!(sxx > 0)) return false;
  a = sxy / sxx;
  b = my - a * mx;
  return true;
}

}  // namespace

int fitLineRANSAC(std::vector<Eigen::Vector2d> const& points, Eigen::Vector3d& line,
                  std::vector<Eigen::Vector2d>& inliers, double threshold) {
  int const n = static_cast<int>(points.size());
  if (n < 2) return 0;
  std::vector<std::pair<int, int>> pairs;
  // 60 points make 1770 pairs, fewer than the 2000 draws used for longer lists.
  if (n <= 60) {
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
  } else {
    Random::Generator rng(0x5eed);
    for (int k = 0; k < 2000; ++k) {
      int i = static_cast<int>(rng.getUniformInt(0, n - 1));
      int j = static_cast<int>(rng.getUniformInt(0, n - 1));
      if (i != j) pairs.emplace_back(i, j);
    }
  }
  std::vector<int> best;
  double bestResidual = std::numeric_limits<double>::infinity();
  std::vector<int> current;
  for (auto [i, j] : pairs) {
    double dx = points[j].x() - points[i].x();
    // If every pair is skipped here, best stays empty and leastSquares fails, giving the return
    // value 0.
    if (dx == 0) continue;
    double a = (points[j].y() - points[i].y()) / dx;
    double b = points[i].y() - a * points[i].x();
    current.clear();
    double residual = 0;
    for (int k = 0; k < n; ++k) {
      double d = std::fabs(points[k].y() - (a * points[k].x() + b));
      if (d <= threshold) {
        current.push_back(k);
        residual += d;
      }
    }
    // More inliers win first, then the smaller summed distance; on a full tie the earlier pair
    // stays, so the result depends on pair order.
    if (current.size() > best.size() || (current.size() == best.size() && residual < bestResidual)) {
      best = current;
      bestResidual = residual;
    }
  }
  double a = 0, b = 0;
  if (!leastSquares(points, best, a, b)) return 0;
  line = Eigen::Vector3d(a, -1.0, b);
  inliers.clear();
  for (int k : best) inliers.push_back(points[k]);
  return static_cast<int>(best.size());
}

}  // namespace Tessarin::Geometry
