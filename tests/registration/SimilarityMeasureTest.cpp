// CPU similarity measures against closed forms: NCC is invariant to affine intensity changes and changes
// sign with negation; masks and weights remove pixels; LNCC per pixel of affinely related images is 1.
#include "Reg/SimilarityMeasureWrapper.h"

#include "Lib/ExplicitMask.h"
#include "Lib/IntensityMask.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Tessarin;

namespace {

std::unique_ptr<SharedImage> image(int w, int h, std::function<float(int, int)> const& f) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) (*mem)[std::size_t(y) * w + x] = f(x, y);
  return std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

float pattern(int x, int y) { return float(std::sin(0.7 * x) + std::cos(0.45 * y + 0.2 * x) + 0.05 * x * y); }

// Pearson correlation written out, the reference for the weighted form with unit weights.
double pearson(std::vector<double> const& a, std::vector<double> const& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / a.size(), mb += b[i] / b.size();
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(SimilarityMeasure, NccClosedForms) {
  auto a = image(12, 9, pattern);
  struct Case {
    char const* name;
    std::function<float(int, int)> f;
    double expected;
  };
  Case const cases[] = {
      {"affine copy", [](int x, int y) { return 2.5f * pattern(x, y) + 7.f; }, 1.0},
      {"negated", [](int x, int y) { return -pattern(x, y); }, -1.0},
      {"flat", [](int, int) { return 3.f; }, 0.0},  // no NaN for a flat image
  };
  for (Case const& c : cases) {
    auto b = image(12, 9, c.f);
    SimilarityMeasureWrapper m(a.get(), b.get(), SimilarityMeasureWrapper::NCC);
    double v = -5;
    ASSERT_TRUE(m.compute(&v)) << c.name;
    EXPECT_NEAR(v, c.expected, 1e-9) << c.name;
  }
  // An unrelated image: the textbook Pearson correlation.
  auto b = image(12, 9, [](int x, int y) { return float((x * 7 + y * 3) % 5); });
  std::vector<double> va, vb;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) va.push_back(pattern(x, y)), vb.push_back(double((x * 7 + y * 3) % 5));
  SimilarityMeasureWrapper m(a.get(), b.get(), SimilarityMeasureWrapper::NCC);
  double v = 0;
  ASSERT_TRUE(m.compute(&v));
  EXPECT_NEAR(v, pearson(va, vb), 1e-6);
}

TEST(SimilarityMeasure, MasksAndWeightsLeaveOutPixels) {
  // Equal on the left half, opposite on the right half.
  auto a = image(10, 6, pattern);
  auto b = image(10, 6, [](int x, int y) { return x < 5 ? pattern(x, y) : -pattern(x, y); });
  auto left = image(10, 6, [](int x, int) { return x < 5 ? 1.f : 0.f; });
  SimilarityMeasureWrapper m(a.get(), b.get(), SimilarityMeasureWrapper::NCC);
  double whole = 0;
  ASSERT_TRUE(m.compute(&whole));
  EXPECT_LT(whole, 0.9);
  m.setWeightImage(left.get());
  double weighted = 0;
  ASSERT_TRUE(m.compute(&weighted));
  EXPECT_NEAR(weighted, 1.0, 1e-9);

  m.setWeightImage(nullptr);
  auto maskMem = TypedImage<std::uint8_t>::create(Eigen::Vector3i(10, 6, 1), 1);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) (*maskMem)[std::size_t(y) * 10 + x] = x < 5 ? 0 : 1;
  b->setMask(std::make_shared<ExplicitMask>(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(maskMem)))));
  double masked = 0;
  ASSERT_TRUE(m.compute(&masked));
  EXPECT_NEAR(masked, -1.0, 1e-9);
  m.enableMasks(false);
  ASSERT_TRUE(m.compute(&masked));
  EXPECT_NEAR(masked, whole, 1e-12);
}

TEST(SimilarityMeasure, ZeroPixelsOfARenderedImageLeaveWithAnIntensityMask) {
  // A rendering that is empty (0) outside a disc where the reference has unrelated background.
  auto inside = [](int x, int y) { return (x - 8) * (x - 8) + (y - 8) * (y - 8) < 30; };
  auto drr = image(16, 16, [&](int x, int y) { return inside(x, y) ? pattern(x, y) + 5.f : 0.f; });
  auto shot = image(16, 16, [&](int x, int y) { return inside(x, y) ? pattern(x, y) : float((x * 5 + y * 11) % 7); });
  SimilarityMeasureWrapper m(drr.get(), shot.get(), SimilarityMeasureWrapper::NCC);
  double plain = 0, masked = 0;
  ASSERT_TRUE(m.compute(&plain));
  drr->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
  ASSERT_TRUE(m.compute(&masked));
  EXPECT_LT(plain, 0.9);
  EXPECT_NEAR(masked, 1.0, 1e-9);
}

TEST(SimilarityMeasure, LocalNccPerPixelAndWhole) {
  auto a = image(16, 12, pattern);
  auto b = image(16, 12, [](int x, int y) { return 0.5f * pattern(x, y) - 1.f; });
  SimilarityMeasureWrapper m(a.get(), b.get(), SimilarityMeasureWrapper::LNCC);
  m.setPatchSize(5, 5, 0);
  double v = 0;
  ASSERT_TRUE(m.compute(&v));
  EXPECT_NEAR(v, 1.0, 1e-6);
  auto out = TypedImage<float>::create(Eigen::Vector3i(16, 12, 1), 1);
  ASSERT_TRUE(m.computePerPixel(*out));
  for (std::size_t i = 0; i < out->elementCount(); ++i) ASSERT_NEAR((*out)[i], 1.0f, 1e-4) << i;

  // Local windows see a local sign change that the global measure averages away.
  auto c = image(16, 12, [](int x, int y) { return y < 6 ? pattern(x, y) : -pattern(x, y); });
  ASSERT_TRUE(m.setImage2(c.get()));
  ASSERT_TRUE(m.computePerPixel(*out));
  EXPECT_NEAR((*out)[std::size_t(1) * 16 + 8], 1.0f, 1e-4);
  EXPECT_NEAR((*out)[std::size_t(10) * 16 + 8], -1.0f, 1e-4);
}

TEST(SimilarityMeasure, FlatWindowsAreLeftOutOfTheLocalMean) {
  // An object on a flat background, as a shot or a DRR is: windows wholly in the background carry nothing.
  auto object = [](int x, int y) { return x >= 4 && x < 12 ? pattern(x, y) : 0.f; };
  auto a = image(24, 8, object);
  SimilarityMeasureWrapper m(a.get(), a.get(), SimilarityMeasureWrapper::LNCC);
  m.setPatchSize(3, 1, 0);
  double same = 0;
  ASSERT_TRUE(m.compute(&same));
  EXPECT_NEAR(same, 1.0, 1e-9);  // counted as 0 they would give about 10 / 24
  // The object moved by one pixel: below 1, and the mean of the informative windows' local NCCs.
  auto b = image(24, 8, [&](int x, int y) { return object(x - 1, y); });
  ASSERT_TRUE(m.setImage2(b.get()));
  double moved = 0;
  ASSERT_TRUE(m.compute(&moved));
  auto perPixel = TypedImage<float>::create(Eigen::Vector3i(24, 8, 1), 1);
  ASSERT_TRUE(m.computePerPixel(*perPixel));
  double sum = 0;
  int informative = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 4; x <= 12; ++x) {  // windows reaching non-zero pixels of both images
      sum += (*perPixel)[std::size_t(y) * 24 + x];
      ++informative;
    }
  EXPECT_LT(moved, same - 0.05);
  EXPECT_NEAR(moved, sum / informative, 1e-5);
}

TEST(SimilarityMeasure, RefusesImagesThatDoNotFit) {
  auto a = image(8, 8, pattern);
  auto b = image(8, 7, pattern);
  SimilarityMeasureWrapper m(a.get(), nullptr, SimilarityMeasureWrapper::NCC);
  EXPECT_FALSE(m.setImage2(b.get()));
  EXPECT_EQ(m.image2(), nullptr);
  double v = 1;
  EXPECT_FALSE(m.compute(&v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(m.setImage2(nullptr));
  SharedImage empty;
  EXPECT_FALSE(m.setImage2(&empty));
  m.setMeasure(7);
  ASSERT_TRUE(m.setImage2(a.get()));
  EXPECT_FALSE(m.compute(&v));
  EXPECT_FALSE(m.computePerPixel(*TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1)));
}
