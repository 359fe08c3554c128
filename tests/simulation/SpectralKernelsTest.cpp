// The per-pixel steps of a spectral run against their formulas, with the values that break naive forms:
// NaN and infinite path lengths, zero and negative intensities.
#include "simulation/spectral/SpectralKernels.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<SharedImageSet> row(std::vector<float> const& v, int channels = 1, int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  int const n = int(v.size()) / channels;
  for (int f = 0; f < frames; ++f) {
    auto img = TypedImage<float>::create(Eigen::Vector3i(n, 1, 1), channels);
    std::copy(v.begin(), v.end(), img->pointer());
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img))));
  }
  return set;
}

std::vector<float> values(SharedImageSet const& set, int frame = 0) {
  auto const* m = set.get(frame)->mem();
  auto const* p = static_cast<float const*>(m->data());
  return std::vector<float>(p, p + m->elementCount());
}

}  // namespace

TEST(SpectralKernels, ClampAndLogConversion) {
  auto set = row({0.0f, -3.0f, -kInf, 1e-20f, 0.5f, kInf, 1.0f});
  Spectral::clampValues(*set, 1e-12f, FLT_MAX);
  EXPECT_EQ(values(*set), (std::vector<float>{1e-12f, 1e-12f, 1e-12f, 1e-12f, 0.5f, FLT_MAX, 1.0f}));
  Spectral::negativeLog(*set);
  auto const v = values(*set);
  for (float x : v) EXPECT_TRUE(std::isfinite(x));
  EXPECT_NEAR(v[0], 27.631021, 1e-5);
  EXPECT_NEAR(v[4], std::log(2.0), 1e-7);
  EXPECT_EQ(v[6], 0.0f);

  auto zero = row({0.0f});
  Spectral::negativeLog(*zero);
  EXPECT_EQ(values(*zero)[0], kInf);
}

TEST(SpectralKernels, ResetClearsNaNAndInfinitePathLengths) {
  auto scratch = row({kNaN, kInf, -kInf, 4.0f}, 1, 2);
  Spectral::fillZero(*scratch);
  for (int f = 0; f < 2; ++f) EXPECT_EQ(values(*scratch, f), (std::vector<float>(4, 0.0f)));
}

TEST(SpectralKernels, PathLengthsAddIntoBothBasisChannels) {
  auto basis = row({1.0f, 2.0f, 0.0f, 0.0f, -1.0f, 5.0f}, 2, 2);
  auto paths = row({10.0f, 0.0f, 3.0f}, 1, 2);
  ASSERT_TRUE(Spectral::accumulatePathLengths(*basis, *paths, Eigen::Vector2f(0.5f, -0.25f)));
  ASSERT_TRUE(Spectral::accumulatePathLengths(*basis, *paths, Eigen::Vector2f(0.5f, 0.0f)));
  for (int f = 0; f < 2; ++f)
    EXPECT_EQ(values(*basis, f), (std::vector<float>{11.0f, -0.5f, 0.0f, 0.0f, 2.0f, 4.25f}));

  struct Case {
    char const* what;
    std::unique_ptr<SharedImageSet> basis, paths;
  };
  Case cases[] = {{"one basis channel", row({0, 0, 0}), row({1, 1, 1})},
                  {"other width", row({0, 0, 0, 0}, 2), row({1, 1, 1})},
                  {"other frame count", row({0, 0, 0, 0, 0, 0}, 2, 2), row({1, 1, 1})}};
  for (auto& c : cases) {
    auto const before = values(*c.basis);
    EXPECT_FALSE(Spectral::accumulatePathLengths(*c.basis, *c.paths, Eigen::Vector2f(1, 1))) << c.what;
    EXPECT_EQ(values(*c.basis), before) << c.what;
  }
}
