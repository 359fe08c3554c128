// Seeded Poisson noise: the sample mean and variance of many pixels against the closed form (mean v,
// variance v * valuePerCount), reproducibility, and the refusals.
#include "Lib/PoissonNoise.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;

namespace {

// Fills an n by n single-channel image, so a test knows the true mean of each pixel before noise
// is applied.
std::unique_ptr<TypedImage<float>> constant(int n, float v) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(n, n, 1), 1);
  std::fill(m->pointer(), m->pointer() + m->pixelCount(), v);
  return m;
}

}  // namespace

TEST(PoissonNoise, MeanAndVarianceFollowThePhotonCount) {
  struct Case {
    // The cases give 3, 100 and 20000 photons per pixel, from strongly skewed counts to nearly
    // normal ones.
    double value, perCount;  // photons = value / perCount
  } const cases[] = {{0.5, 0.5 / 3}, {1.0, 1.0 / 100}, {0.8, 0.8 / 20000}};
  for (auto const& c : cases) {
    // 256 x 256 gives 65536 independent samples, enough for narrow statistical bounds. The fixed
    // seed makes the outcome repeatable.
    auto img = constant(256, float(c.value));
    ASSERT_TRUE(PoissonNoise::apply(*img, c.perCount, 7));
    double sum = 0, sum2 = 0;
    std::size_t const n = img->pixelCount();
    for (std::size_t k = 0; k < n; ++k) {
      double const v = img->pointer()[k];
      sum += v;
      sum2 += v * v;
      // Whole photons only.
      ASSERT_NEAR(v / c.perCount, std::round(v / c.perCount), 1e-2 * std::max(1.0, v / c.perCount) * 1e-3);
    }
    double const mean = sum / n, var = sum2 / n - mean * mean;
    // A count of N photons has variance N, and scaling by perCount multiplies that by perCount
    // squared, which leaves value * perCount. For 3 photons this is 0.5 * 0.5 / 3 = 0.083.
    double const expectedVar = c.value * c.perCount;
    // Five standard errors of the sample mean and of the sample variance.
    EXPECT_NEAR(mean, c.value, 5 * std::sqrt(expectedVar / n)) << c.value / c.perCount << " photons";
    // The first term is five standard errors for normal data, about 2.8 % of the variance at this
    // sample size. The second adds the variance divided by the photon count, since low counts are
    // not normal: a third at 3 photons, almost nothing at 20000.
    EXPECT_NEAR(var, expectedVar, 5 * expectedVar * std::sqrt(2.0 / n) + expectedVar * c.perCount / c.value)
        << c.value / c.perCount << " photons";
  }
}

TEST(PoissonNoise, SeedAndFrameFixTheDrawsAndNonPositiveValuesGiveZero) {
  auto a = constant(32, 1.f), b = constant(32, 1.f), other = constant(32, 1.f), frame1 = constant(32, 1.f);
  PoissonNoise::apply(*a, 0.01, 42);
  PoissonNoise::apply(*b, 0.01, 42);
  PoissonNoise::apply(*other, 0.01, 43);
  // Same seed as the first image but another frame number, so frames of one sequence must not
  // repeat the same noise pattern.
  PoissonNoise::apply(*frame1, 0.01, 42, 1);
  EXPECT_TRUE(std::equal(a->pointer(), a->pointer() + 1024, b->pointer()));
  EXPECT_FALSE(std::equal(a->pointer(), a->pointer() + 1024, other->pointer()));
  EXPECT_FALSE(std::equal(a->pointer(), a->pointer() + 1024, frame1->pointer()));

  auto odd = constant(2, -1.f);
  // Pixel 0 stays at -1 and pixel 1 is NaN; neither is a usable mean, and both must come out as
  // plain zero.
  odd->pointer()[1] = NAN;
  ASSERT_TRUE(PoissonNoise::apply(*odd, 0.01, 1));
  EXPECT_EQ(odd->pointer()[0], 0.f);
  EXPECT_EQ(odd->pointer()[1], 0.f);
  // A value per count of zero would mean dividing by zero to get photons, so the call is refused.
  EXPECT_FALSE(PoissonNoise::apply(*odd, 0.0, 1));

  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(constant(8, 1.f))));
  set.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(constant(8, 1.f))));
  set.setTimestamp(1, 0.5);
  // Two copies from one seed must agree in both frames, as the loop below checks pixel by pixel.
  auto n1 = PoissonNoise::noisyCopy(set, 0.01, 5), n2 = PoissonNoise::noisyCopy(set, 0.01, 5);
  ASSERT_TRUE(n1 && n2);
  ASSERT_EQ(n1->size(), 2);
  EXPECT_EQ(n1->timestamp(1), 0.5);
  EXPECT_EQ(set.mem(0)->elementAsDouble(0), 1.0);  // the input stays as it was
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 64; ++k) EXPECT_EQ(n1->mem(i)->elementAsDouble(k), n2->mem(i)->elementAsDouble(k));
}
