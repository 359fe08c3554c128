// The natural cubic spline against closed forms: collinear points give the line itself; a spline through
// samples of a cubic with zero end curvature is not that cubic, so check instead the defining properties
// (through every point, second derivative 0 at the ends, C1 across knots); unordered and repeated x.
#include "Lib/Curve.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;

TEST(Curve, CollinearPointsGiveTheLineInsideAndOutside) {
  Curve c({-1024, 0, 3071}, {-1000, 24, 3095});  // y = x + 24
  for (double x : {-2000.0, -1024.0, -500.5, 0.0, 1234.0, 3071.0, 5000.0}) EXPECT_NEAR(c.evaluate(x), x + 24, 1e-9) << x;
}

TEST(Curve, PassesThroughEveryPointWithNaturalEndsAndSmoothJoins) {
  std::vector<double> const xs{0, 1, 2.5, 4, 7}, ys{0, 2, -1, 3, 3.5};
  Curve c(xs, ys);
  for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(c.evaluate(xs[i]), ys[i], 1e-12);
  double const h = 1e-4;
  auto second = [&](double x) { return (c.evaluate(x + h) - 2 * c.evaluate(x) + c.evaluate(x - h)) / (h * h); };
  EXPECT_NEAR(second(0 + 2 * h), 0.0, 1e-2);
  EXPECT_NEAR(second(7 - 2 * h), 0.0, 1e-2);
  for (double k : {1.0, 2.5, 4.0}) {
    double const left = (c.evaluate(k) - c.evaluate(k - h)) / h, right = (c.evaluate(k + h) - c.evaluate(k)) / h;
    EXPECT_NEAR(left, right, 1e-3) << k;
  }
}

TEST(Curve, SortsPointsKeepsTheFirstOfEqualXAndHandlesFewPoints) {
  Curve unordered({2, 0, 1, 1}, {4, 0, 2, 9});  // the repeated x = 1 keeps y = 2
  EXPECT_EQ(unordered.size(), 3);
  EXPECT_NEAR(unordered.evaluate(1.0), 2.0, 1e-12);
  EXPECT_NEAR(unordered.evaluate(1.5), 3.0, 1e-12);  // collinear after ordering
  EXPECT_EQ(Curve({5}, {7}).evaluate(-3), 7);
  EXPECT_EQ(Curve().evaluate(1), 0);
  EXPECT_TRUE(std::isnan(Curve({0, 1}, {0, 1}).evaluate(NAN)));
}
