#include "calibration/geometric/VisionImageFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace Tessarin;
using namespace Tessarin::Vision;

namespace {

template <typename T>
std::unique_ptr<TypedImage<T>> image(int w, int h, int channels = 1) {
  return TypedImage<T>::create(Eigen::Vector3i(w, h, 1), channels);
}

}  // namespace

TEST(Watershed, ConstantImageIsOneBasinAndRampsFlowToTheirMinimum) {
  auto flat = image<float>(5, 4);
  flat->fill(3.0f);
  auto labels = LabelImage::create(Eigen::Vector3i(5, 4, 1));
  EXPECT_EQ(Watershed<float>(*flat, *labels), 2);
  for (std::size_t p = 0; p < labels->pixelCount(); ++p) EXPECT_EQ(labels->pointer()[p], 1u);
  // A ramp along x with a second, higher dip at x = 6: two basins split at the ridge.
  auto ramp = image<unsigned short>(9, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) ramp->at(x, y) = static_cast<unsigned short>(x == 6 ? 2 : (x < 4 ? x : 10 - std::abs(x - 5)));
  auto l2 = LabelImage::create(Eigen::Vector3i(9, 3, 1));
  EXPECT_EQ(Watershed<unsigned short>(*ramp, *l2), 3);
  EXPECT_EQ(l2->at(0, 1), 1u);
  EXPECT_EQ(l2->at(6, 1), 2u);
}

TEST(Watershed, MoreThan65535BasinsKeepDistinctLabels) {
  // Isolated global minima every other pixel of a 520 x 520 image: 67600 basins, past the 16-bit range.
  int const n = 520;
  auto img = image<unsigned char>(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) img->at(x, y) = (x % 2 == 0 && y % 2 == 0) ? 1 : 9;
  auto labels = LabelImage::create(Eigen::Vector3i(n, n, 1));
  int const count = Watershed<unsigned char>(*img, *labels);
  std::set<std::uint32_t> minima;
  for (int y = 0; y < n; y += 2)
    for (int x = 0; x < n; x += 2) minima.insert(labels->at(x, y));
  EXPECT_EQ(minima.size(), static_cast<std::size_t>(n / 2 * n / 2));
  EXPECT_EQ(count, n / 2 * n / 2 + 1);
  // Every other pixel flows into one of them.
  for (std::size_t p = 0; p < labels->pixelCount(); ++p) EXPECT_TRUE(minima.count(labels->pointer()[p]));
}

TEST(InpaintImage, RunsBetweenTheirNeighbours) {
  struct Case {
    std::vector<unsigned char> mask;
    std::vector<float> expected;
  };
  std::vector<float> const row{10, 20, 30, 40, 50, 60};
  for (Case const& c : {
           // A run from column 0 takes the right value (mean of the two pixels after it).
           Case{{1, 1, 0, 0, 0, 0}, {35, 35, 30, 40, 50, 60}},
           // From column 1 the left value is the single pixel 10; right (40+50)/2; weights 0 and 1.
           Case{{0, 1, 1, 0, 0, 0}, {10, 10, 45, 40, 50, 60}},
           // A single masked pixel takes the mean of both sides, (10+20)/2 and (40+50)/2, instead of 0/0.
           Case{{0, 0, 1, 0, 0, 0}, {10, 20, 30, 40, 50, 60}},
           // A run reaching the border is never closed.
           Case{{0, 0, 0, 0, 1, 1}, {10, 20, 30, 40, 50, 60}},
       }) {
    auto in = image<float>(6, 1), out = image<float>(6, 1);
    auto mask = image<unsigned char>(6, 1);
    std::copy(row.begin(), row.end(), in->pointer());
    std::copy(c.mask.begin(), c.mask.end(), mask->pointer());
    inpaintImage<float>(*in, *out, *mask, 1);
    for (int x = 0; x < 6; ++x) EXPECT_FLOAT_EQ(out->at(x, 0), c.expected[static_cast<std::size_t>(x)]) << x;
  }
  // Mode 3 leaves a pixel whose column run reaches the bottom border; in place works.
  auto img = image<float>(3, 3);
  img->fill(5.0f);
  img->at(1, 2) = 0;
  img->at(1, 1) = 0;
  auto mask = image<unsigned char>(3, 3);
  mask->at(1, 2) = 1;
  mask->at(1, 1) = 1;
  inpaintImage<float>(*img, *img, *mask, 3);
  EXPECT_FLOAT_EQ(img->at(1, 2), 0.0f);
  EXPECT_FLOAT_EQ(img->at(1, 1), 0.0f);
  inpaintImage<float>(*img, *img, *mask, 1);
  EXPECT_FLOAT_EQ(img->at(1, 1), 5.0f);
}

TEST(NormalizeAndGradient, FlatImagesAndSteps) {
  auto flat = image<float>(4, 4);
  flat->fill(7.0f);
  auto out = image<float>(4, 4);
  out->fill(1.0f);
  normalizeImage(*flat, *out);
  for (std::size_t p = 0; p < 16; ++p) EXPECT_EQ(out->pointer()[p], 0.0f);
  // Mismatched sizes: nothing written.
  auto other = image<float>(3, 4);
  other->fill(9.0f);
  normalizeImage(*flat, *other);
  EXPECT_EQ(other->at(0, 0), 9.0f);

  auto thin = image<float>(2, 6), mag = image<float>(2, 6);
  thin->at(1, 3) = 5;
  computeGradientMagnitude(*thin, *mag, true);
  for (std::size_t p = 0; p < 12; ++p) EXPECT_EQ(mag->pointer()[p], 0.0f);

  // Step up to the right: gx > 0, direction 0, magnitude (0.25 + 0.5 + 0.25) · 1 at the step.
  auto step = image<float>(6, 5), m = image<float>(6, 5), dir = image<float>(6, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 3; x < 6; ++x) step->at(x, y) = 1;
  computeGradientMagnitude(*step, *m, false, dir.get());
  EXPECT_FLOAT_EQ(m->at(2, 2), 1.0f);
  EXPECT_FLOAT_EQ(m->at(3, 2), 1.0f);
  EXPECT_FLOAT_EQ(dir->at(2, 2), 0.0f);
  EXPECT_FLOAT_EQ(m->at(0, 2), 0.0f);
  // A flat interior normalises to zeros, not 0/0.
  auto flatMag = image<float>(5, 5);
  computeGradientMagnitude(*flat, *flatMag, true);
  for (std::size_t p = 0; p < 16; ++p) EXPECT_FALSE(std::isnan(flatMag->pointer()[p]));
}

TEST(SubpixelEdgeLocation, FindsABlurredEdgeAndKeepsTheBorder) {
  // A smooth step centred at x = 5.3: the strongest surviving edge of a row lands there; rows 2 .. H-3 only.
  int const w = 12, h = 7;
  auto img = image<float>(w, h), mag = image<float>(w, h), dir = image<float>(w, h), loc = image<float>(w, h, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->at(x, y) = static_cast<float>(1 / (1 + std::exp(-(x - 5.3) / 1.5)));
  computeGradientMagnitude(*img, *mag, false, dir.get());
  computeSubpixelEdgeLocation(*mag, *dir, *loc);
  int best = -1;
  for (int x = 2; x <= w - 3; ++x)
    if (loc->at(x, 3, 0, 0) >= 0 && (best < 0 || mag->at(x, 3) > mag->at(best, 3))) best = x;
  ASSERT_GE(best, 0);
  // The suppression runs in place, so the left sample already reads a zeroed neighbour: the vertex leans right.
  EXPECT_NEAR(loc->at(best, 3, 0, 0), 5.3, 0.25);
  EXPECT_FLOAT_EQ(loc->at(best, 3, 0, 1), 3.0f);
  for (int x = 0; x < w; ++x) {
    EXPECT_EQ(loc->at(x, 0, 0, 0), -1.0f);
    EXPECT_EQ(loc->at(x, 1, 0, 1), -1.0f);
  }
}

TEST(FindConnectedComponents, UnsupportedTypesAreRefused) {
  auto d = TypedImage<double>::create(Eigen::Vector3i(3, 3, 1));
  auto labels = LabelImage::create(Eigen::Vector3i(3, 3, 1));
  labels->fill(7);
  EXPECT_EQ(findConnectedComponents(*d, *labels, 1, 10), -1);
  EXPECT_EQ(labels->at(1, 1), 7u);
  auto mask = TypedImage<unsigned char>::create(Eigen::Vector3i(3, 3, 1));
  mask->at(0, 0) = 1;
  mask->at(2, 2) = 1;
  EXPECT_EQ(findConnectedComponents(*mask, *labels, 1, 10), 2);
  EXPECT_EQ(labels->at(1, 1), 0u);
}
