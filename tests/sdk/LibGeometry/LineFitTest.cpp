// Robust line fit: the line through the inliers, outliers left out, degenerate input refused.
#include "Lib/Geometry/LineFit.h"

#include <gtest/gtest.h>

namespace Tessarin::Geometry {
namespace {

TEST(LineFit, OutliersDoNotMoveTheLine) {
  for (int n : {11, 200}) {
    std::vector<Eigen::Vector2d> points;
    // Points lie exactly on y = 10 x + 100 before two of them are shifted far beyond the tolerance
    // of 5.
    for (int i = 0; i < n; ++i) points.emplace_back(i, 100.0 + 10.0 * i);
    points[3].y() += 500;
    points[n - 2].y() -= 800;
    Eigen::Vector3d line;
    std::vector<Eigen::Vector2d> inliers;
    EXPECT_EQ(fitLineRANSAC(points, line, inliers, 5.0), n - 2) << n;
    // The line is stored as a x + b y + c = 0 scaled to b = -1, so a is the slope and c the
    // intercept.
    EXPECT_NEAR(line[0], 10.0, 1e-9);
    EXPECT_EQ(line[1], -1.0);
    EXPECT_NEAR(line[2], 100.0, 1e-7);
    EXPECT_EQ(inliers.size(), std::size_t(n - 2));
  }
}

TEST(LineFit, TooFewPointsLeaveTheLineAlone) {
  Eigen::Vector3d line(1, 2, 3);
  std::vector<Eigen::Vector2d> inliers;
  EXPECT_EQ(fitLineRANSAC({Eigen::Vector2d(0, 1)}, line, inliers, 1.0), 0);
  // Two points with the same x are refused too: a vertical line has no finite slope.
  EXPECT_EQ(fitLineRANSAC({Eigen::Vector2d(1, 1), Eigen::Vector2d(1, 5)}, line, inliers, 1.0), 0);
  EXPECT_EQ(line, Eigen::Vector3d(1, 2, 3));
}

}  // namespace
}  // namespace Tessarin::Geometry
