/*
 * Checks that a seed fixes the generator's sequence and that its distributions keep to their
 * ranges and moments. The seed is fixed, so the statistical bounds give the same result on each
 * run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/Random.h"

using namespace Tessarin;

TEST(Random, SameSeedSameSequenceAndReseedRestarts) {
  Random::Generator a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    auto x = a.next();
    EXPECT_EQ(x, b.next());
    differs |= x != c.next();
  }
  EXPECT_TRUE(differs);
  a.reseed(7);
  b.reseed(7);
  EXPECT_EQ(a.getNormal(), b.getNormal());
  EXPECT_EQ(a.getUniformReal(-1, 1), b.getUniformReal(-1, 1));
  // The default state is fixed too.
  EXPECT_EQ(Random::Generator().next(), Random::Generator().next());
}

TEST(Random, DistributionsStayInRangeWithPlausibleMoments) {
  Random::Generator g(1);
  constexpr int n = 20000;
  double sum = 0, sumSq = 0, normalSum = 0, normalSq = 0;
  int counts[5] = {};
  for (int i = 0; i < n; ++i) {
    double u = g.getUniformReal(2.0, 4.0);
    ASSERT_GE(u, 2.0);
    ASSERT_LT(u, 4.0);
    sum += u;
    sumSq += u * u;
    auto k = g.getUniformInt(-2, 2);
    ASSERT_GE(k, -2);
    ASSERT_LE(k, 2);
    // Shifts the range -2..2 to the indices 0..4.
    ++counts[k + 2];
    double z = g.getNormal(10.0, 2.0);
    ASSERT_TRUE(std::isfinite(z));
    normalSum += z;
    normalSq += z * z;
  }
  double mean = sum / n, var = sumSq / n - mean * mean;
  EXPECT_NEAR(mean, 3.0, 0.02);
  // A uniform distribution of width 2 has variance 2 * 2 / 12, about 0.333.
  EXPECT_NEAR(var, 4.0 / 12.0, 0.01);
  // Each of the five values is expected 4000 times, give or take 400.
  for (int c : counts) EXPECT_NEAR(c, n / 5, n / 50);
  double nm = normalSum / n;
  EXPECT_NEAR(nm, 10.0, 0.05);
  EXPECT_NEAR(std::sqrt(normalSq / n - nm * nm), 2.0, 0.05);
  EXPECT_EQ(g.getUniformInt(5, 5), 5);
}
