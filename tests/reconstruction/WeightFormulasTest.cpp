// CPU values of the projective weights: the redundancy identities the reconstruction relies on.
#include "reconstruction/weights/WeightFormulas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tessarin::CT::Weights;

namespace weight_formulas_test {
constexpr double pi = std::numbers::pi;
}
using weight_formulas_test::pi;

TEST(ParkerWeightFormula, ConjugateRaysSumToOne) {
  // Over-scans 0 (a minimal short scan), a little, and up to a full circle.
  for (double delta : {0.05, 0.2, 0.35}) {
    for (double q : {0.0, 0.3, pi - 2.0 * delta}) {
      double const range = pi + 2.0 * delta + q;
      for (int gi = -9; gi <= 9; ++gi) {  // the edge rays gamma = +-delta are a guarded limit case
        double const g = delta * gi / 10.0;
        for (int bi = 0; bi <= 200; ++bi) {
          double const beta = range * bi / 200.0;
          double sum = parkerWeight(beta, g, delta, q);
          if (beta + pi + 2 * g <= range) sum += parkerWeight(beta + pi + 2 * g, -g, delta, q);
          else if (beta - pi + 2 * g >= 0) sum += parkerWeight(beta - pi + 2 * g, -g, delta, q);
          // else the ray is measured once and must carry weight 1 alone.
          ASSERT_NEAR(sum, 1.0, 1e-12) << "delta " << delta << " q " << q << " gamma " << g << " beta " << beta;
        }
      }
    }
  }
}

TEST(ParkerWeightFormula, ShapeAndGuards) {
  double const delta = 0.2;
  EXPECT_DOUBLE_EQ(parkerWeight(0.0, 0.1, delta, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(parkerWeight(pi / 2, 0.0, delta, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(parkerWeight(pi + 2 * delta + 0.01, 0.0, delta, 0.0), 0.0);
  // Rise of zero width (gamma = delta, no over-scan): A = 1, no division by zero.
  EXPECT_DOUBLE_EQ(parkerWeight(0.0, delta, delta, 0.0), 1.0);
  // Fall of zero width (gamma = -delta): a step, never NaN.
  for (double beta : {0.5, pi + 2 * delta, pi + 2 * delta + 0.1}) {
    double const v = parkerWeight(beta, -delta, delta, 0.0);
    EXPECT_FALSE(std::isnan(v)) << beta;
  }
}

TEST(ParkerWeightFormula, FanAngleIsThePhysicalAngle) {
  // Detector 400 wide at 1000: the edge ray (half a width off the principal point) is atan(200 / 1000).
  double const ratio = 1000.0 / 400.0;
  EXPECT_NEAR(parkerFanAngle(0.5, ratio, 1.0), std::atan(0.2), 1e-15);
  EXPECT_NEAR(parkerFanAngle(-0.5, ratio, -1.0), std::atan(0.2), 1e-15);
  EXPECT_EQ(parkerFanAngle(0.0, ratio, 1.0), 0.0);
}

TEST(ParkerWeightFormula, OverScan) {
  double const delta = 0.1;
  EXPECT_EQ(parkerOverScan(pi, delta), 0.0);
  EXPECT_NEAR(parkerOverScan(2 * pi, delta), pi - 2 * delta, 1e-15);
  EXPECT_NEAR(parkerOverScan(-2 * pi, delta), pi - 2 * delta, 1e-15);
}

TEST(WangWeightFormula, MirroredColumnsSumToOne) {
  for (double u0 : {0.2, 0.35, 0.5, 0.65, 0.8}) {
    double const theta = wangTheta(u0);
    for (double ratio : {1.0, 2.5, 6.0}) {
      for (int i = -50; i <= 50; ++i) {
        double const x = std::abs(theta) * i / 50.0;
        ASSERT_NEAR(wangWeight(x, theta, ratio) + wangWeight(-x, theta, ratio), 1.0, 1e-12)
            << "u0 " << u0 << " ratio " << ratio << " x " << x;
      }
    }
  }
}

TEST(WangWeightFormula, BandEdgesAndOutside) {
  struct Case {
    double u0, theta;
  };
  for (Case c : {Case{0.5, 0.5}, Case{0.8, 0.8 - 1.0}, Case{0.2, 0.2}, Case{0.0, 0.0}, Case{1.0, 0.0}}) {
    EXPECT_NEAR(wangTheta(c.u0), c.theta, 1e-15) << c.u0;
  }
  double const ratio = 2.5;
  // Principal point at 0.2: the long side is right of it; its band edge keeps full weight, the short
  // edge (the detector's left border) gets none.
  EXPECT_NEAR(wangWeight(0.2, 0.2, ratio), 1.0, 1e-15);
  EXPECT_NEAR(wangWeight(-0.2, 0.2, ratio), 0.0, 1e-15);
  EXPECT_EQ(wangWeight(0.3, 0.2, ratio), 1.0);
  EXPECT_NEAR(wangWeight(0.0, 0.2, ratio), 0.5, 1e-15);
  // Mirrored: principal point at 0.8, the long side is left.
  EXPECT_NEAR(wangWeight(-0.2, -0.2, ratio), 1.0, 1e-15);
  EXPECT_NEAR(wangWeight(0.2, -0.2, ratio), 0.0, 1e-15);
  // Principal point on the edge: no band, everything counts once.
  EXPECT_EQ(wangWeight(0.0, 0.0, ratio), 1.0);
  EXPECT_EQ(wangWeight(0.4, 0.0, ratio), 1.0);
}

TEST(CosProjectionAngleFormula, Values) {
  EXPECT_EQ(cosProjectionAngle({0, 0}, 1.0, 1.0), 1.0);
  // W = D: half a width off the principal point is 1 / sqrt(1.25).
  EXPECT_NEAR(cosProjectionAngle({0.5, 0}, 1.0, 1.0), 1.0 / std::sqrt(1.25), 1e-15);
  // The vertical offset is scaled by H / W.
  EXPECT_NEAR(cosProjectionAngle({0, 0.5}, 0.5, 1.0), 1.0 / std::sqrt(1.0625), 1e-15);
  EXPECT_DOUBLE_EQ(cosProjectionAngle({0.3, 0.1}, 1.0, 4.0), cosProjectionAngle({-0.3, -0.1}, 1.0, 4.0));
}

TEST(CropFanFormula, RadiusAndCone) {
  double const spd = 500, phiMin = -0.1, phiMax = 0.1;
  auto mask = [&](Eigen::Vector3d p, int mode, double radius = 115.2, bool radial = true) {
    return cropFanMask(p, spd, phiMin, phiMax, radius, radial, mode);
  };
  EXPECT_EQ(mask({100, 0, 0}, 1), 1.0);
  EXPECT_EQ(mask({0, 115.0, 0}, 1), 1.0);
  EXPECT_EQ(mask({0, 115.3, 0}, 1), 0.0);
  // Elevation from the nearest source position: z = 60 at the axis is atan(60 / 500) > 0.1.
  EXPECT_EQ(mask({0, 0, 60}, 1), 0.0);
  EXPECT_EQ(mask({0, 0, -60}, 1), 0.0);
  EXPECT_EQ(mask({0, 0, 40}, 1), 1.0);
  // Top only crops above, bottom only below.
  EXPECT_EQ(mask({0, 0, 60}, 2), 0.0);
  EXPECT_EQ(mask({0, 0, -60}, 2), 1.0);
  EXPECT_EQ(mask({0, 0, 60}, 3), 1.0);
  EXPECT_EQ(mask({0, 0, -60}, 3), 0.0);
  EXPECT_EQ(mask({0, 0, 60}, 0), 1.0);
  // No radial test; a negative radius masks everything; an unknown mode gives 0.
  EXPECT_EQ(mask({400, 0, 0}, 0, 0.0, false), 1.0);
  EXPECT_EQ(mask({0, 0, 0}, 0, -1.0, true), 0.0);
  EXPECT_EQ(mask({0, 0, 0}, 7), 0.0);
}
