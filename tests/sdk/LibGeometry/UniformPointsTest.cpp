// Evenly spread directions: unit length, balanced (their sum vanishes) and never bunched together.
#include "Lib/Geometry/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tessarin;

TEST(UniformPoints, SphereAndCircle) {
  EXPECT_TRUE(Geometry::uniformDistributedPointsOnSphere(0).empty());
  for (int n : {1, 24, 500}) {
    auto const s = Geometry::uniformDistributedPointsOnSphere(n);
    ASSERT_EQ(s.size(), std::size_t(n));
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double closest = 1e9;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_NEAR(s[i].norm(), 1.0, 1e-12);
      sum += s[i];
      for (std::size_t j = 0; j < i; ++j) closest = std::min(closest, (s[i] - s[j]).norm());
    }
    if (n > 1) {
      EXPECT_LT(sum.norm() / n, 0.05) << n;
      // Points of equal area 4 pi / n lie about sqrt(4 pi / n) apart; a spiral keeps at least half of that.
      EXPECT_GT(closest, 0.5 * std::sqrt(4 * std::numbers::pi / n)) << n;
    }
  }
  auto const c = Geometry::uniformDistributedPointsOnCircle(8);
  ASSERT_EQ(c.size(), 8u);
  for (int k = 0; k < 8; ++k)
    EXPECT_LT((c[k] - Eigen::Vector2d(std::cos(k * std::numbers::pi / 4), std::sin(k * std::numbers::pi / 4))).norm(), 1e-12);
  EXPECT_TRUE(Geometry::uniformDistributedPointsOnCircle(-3).empty());
}
