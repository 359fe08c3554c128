// The image-processing services the bead detectors run on: grey-value morphology against a brute-force
// min/max filter, connected components, the masked histogram and the circle Hough transform.
#include "Lib/CircleHoughTransform.h"
#include "Lib/ConnectedComponentsAlgorithm.h"
#include "Lib/ExplicitMask.h"
#include "Lib/GlHistogram.h"
#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/SharedImageSet.h"

#include "Core/Log.h"
#include "Core/Random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin {
namespace {

std::shared_ptr<SharedImage> image(PixelType type, int w, int h, std::function<double(int, int)> const& f) {
  auto mem = MemImage::create(ImageDescriptor(type, w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mem->setElementFromDouble(mem->elementIndex(x, y), f(x, y));
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

/// Erosion (min) or dilation (max) over the structuring element, pixels beyond the border left out.
std::vector<double> minMaxFilter(std::vector<double> const& v, int w, int h, int r, bool disc, bool dilate) {
  std::vector<double> out(v.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The infinities are neutral for max and min. The centre pixel always belongs to the element
      // and to the image, so none of them survives into the output.
      double best = dilate ? -INFINITY : INFINITY;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          // The rim belongs to the disc: for r = 2, offset (2, 0) is in and (2, 1), with 5 > 4, is
          // out, which leaves 13 of the 25 box pixels.
          if (disc && dx * dx + dy * dy > r * r) continue;
          int xx = x + dx, yy = y + dy;
          // Outside pixels are skipped and not read as zero, which would otherwise win every
          // erosion of positive values near the border.
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          double s = v[std::size_t(yy) * w + xx];
          best = dilate ? std::max(best, s) : std::min(best, s);
        }
      out[std::size_t(y) * w + x] = best;
    }
  return out;
}

std::vector<double> pixels(SharedImage const& img) {
  std::vector<double> v;
  for (std::size_t i = 0; i < img.mem()->elementCount(); ++i) v.push_back(img.mem()->elementAsDouble(i));
  return v;
}

TEST(Morphology, MatchesTheMinMaxFilterForEveryModeAndType) {
  int const w = 17, h = 13;
  // A fixed seed makes the noise the same on each run, so a failure can be reproduced.
  Random::Generator random(5);
  std::vector<double> noise(w * h);
  for (double& v : noise) v = double(random.getUniformInt(-100, 100));
  for (PixelType type : {PixelType::UByte, PixelType::Byte, PixelType::Short, PixelType::UInt, PixelType::Float, PixelType::Double})
    for (int mode = 0; mode < 4; ++mode)
      for (int distance : {0, 1}) {
        auto in = image(type, w, h, [&](int x, int y) { return noise[std::size_t(y) * w + x]; });
        // The reference is computed from the pixels as stored, not from the noise. Whatever the
        // conversion did to negative values in the unsigned types then applies to both sides.
        std::vector<double> v = pixels(*in);
        int const r = 2;
        bool const disc = distance == 1;
        std::vector<double> want;
        // Modes 0 and 1 are dilation and erosion. Mode 2 erodes and then dilates (opening), and
        // mode 3 does the reverse (closing); swapping the two passes would swap these modes.
        switch (mode) {
          case 0: want = minMaxFilter(v, w, h, r, disc, true); break;
          case 1: want = minMaxFilter(v, w, h, r, disc, false); break;
          case 2: want = minMaxFilter(minMaxFilter(v, w, h, r, disc, false), w, h, r, disc, true); break;
          case 3: want = minMaxFilter(minMaxFilter(v, w, h, r, disc, true), w, h, r, disc, false); break;
        }
        SharedImageSet set(in);
        MorphologicalOperationsAlgorithm m(set);
        // Both settings reach 2 pixels from the centre: radius 2 for the disc, side 5 for the box.
        m.setOpSize(disc ? r : 2 * r + 1);  // a disc's radius, a box's side
        m.setOpMode(mode);
        m.setDistance(distance);
        m.setInPlace(true);
        m.compute();
        ASSERT_EQ(m.status(), Algorithm::Success);
        // Exact equality holds even for the floating-point types, because minima and maxima only
        // select existing values and never compute new ones.
        EXPECT_EQ(pixels(*set.get(0)), want) << pixelTypeName(type) << " mode " << mode << " distance " << distance;
      }
}

TEST(Morphology, OutOfPlaceLeavesTheInputAndRefusesBadSettings) {
  auto in = image(PixelType::Float, 9, 9, [](int x, int y) { return x == 4 && y == 4 ? 1.0 : 0.0; });
  SharedImageSet set(in);
  MorphologicalOperationsAlgorithm m(set);
  m.setOpSize(1);
  m.setOpMode(MorphologicalOperationsAlgorithm::Dilation);
  m.setDistance(MorphologicalOperationsAlgorithm::Disc);
  m.compute();
  ASSERT_EQ(m.status(), Algorithm::Success);
  // In-place mode was not requested here, so the neighbour of the bright pixel stays 0 in the
  // input and becomes 1 only in the output taken below.
  EXPECT_EQ(in->mem()->valueAt(4, 3), 0.0);
  OwningDataList out = m.takeOutput();
  auto result = out.extractFirstImage();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get(0)->mem()->valueAt(4, 3), 1.0);
  EXPECT_EQ(result->get(0)->mem()->valueAt(3, 3), 0.0) << "a disc of radius 1 has no corners";
  Log::ScopedCapture quiet;
  // Each pair breaks one setting: a negative size with a valid mode, then a valid size with a mode
  // just past the last one, 3.
  for (auto [size, mode] : {std::pair{-1, 2}, std::pair{1, 4}}) {
    m.setOpSize(size);
    m.setOpMode(mode);
    m.compute();
    EXPECT_EQ(m.status(), Algorithm::UnusableInput);
  }
}

TEST(ConnectedComponents, ConnectivityAndSixteenBitLabels) {
  // Two diagonal neighbours and a separate bar; the fourth pixel is below the threshold.
  auto in = image(PixelType::Float, 8, 6, [](int x, int y) {
    if ((x == 1 && y == 1) || (x == 2 && y == 2)) return 1.0;
    if (y == 4 && x >= 3) return 2.0;
    if (x == 6 && y == 1) return 0.5;
    return 0.0;
  });
  SharedImageSet set(in);
  // With 4-connectivity the diagonal pixels count separately, so with the bar there are 3
  // components; with 8 they merge and 2 remain.
  for (auto [connectivity, count] : {std::pair{4, 3}, std::pair{8, 2}}) {
    ConnectedComponentsAlgorithm cc(&set);
    cc.connectivity = connectivity;
    // The threshold is inclusive: the diagonal pixels are exactly 1.0 and must be labelled, while
    // the 0.5 pixel stays background.
    cc.threshold = 1.0;
    cc.compute();
    ASSERT_EQ(cc.status(), Algorithm::Success);
    EXPECT_EQ(cc.componentCounts(), std::vector<int>{count});
    auto labels = cc.takeOutput().extractFirstImage();
    ASSERT_TRUE(labels);
    SharedImage const& l = *labels->get(0);
    EXPECT_EQ(l.descriptor().pixelType(), PixelType::UShort);
    EXPECT_EQ(l.mem()->valueAt(6, 1), 0.0);
    EXPECT_NE(l.mem()->valueAt(1, 1), 0.0);
    // The two pixels must share a label exactly when connectivity is 8, so this one line covers
    // both passes of the loop.
    EXPECT_EQ(l.mem()->valueAt(1, 1) == l.mem()->valueAt(2, 2), connectivity == 8);
    EXPECT_EQ(l.mem()->valueAt(3, 4), l.mem()->valueAt(7, 4));
  }
}

TEST(ConnectedComponents, MoreThan65535ComponentsFailRatherThanWrap) {
  Log::ScopedCapture capture;
  // On a checkerboard no two set pixels share an edge, so 4-connectivity makes each its own
  // component: 600 * 600 / 2 = 180000, too many for 16-bit labels.
  auto in = image(PixelType::UByte, 600, 600, [](int x, int y) { return (x + y) % 2; });
  SharedImageSet set(in);
  ConnectedComponentsAlgorithm cc(&set);
  cc.connectivity = 4;
  cc.threshold = 1.0;
  cc.compute();
  EXPECT_EQ(cc.status(), Algorithm::Error);
  // A failed run must leave no output behind, so a caller cannot pick up partly numbered labels.
  EXPECT_TRUE(cc.takeOutput().empty());
  // The same object is run again with wider labels, which also shows that the earlier error does
  // not stick.
  cc.sixteenBit = false;
  cc.compute();
  EXPECT_EQ(cc.status(), Algorithm::Success);
  EXPECT_EQ(cc.componentCounts(), std::vector<int>{180000});
}

TEST(Histogram, CountsUnderTheMaskWithTheTopInTheLastBin) {
  auto in = image(PixelType::Float, 10, 4, [](int x, int y) { return y == 3 ? -1.0 : x; });  // 0..9, row 3 below
  auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(10, 4, 1), std::uint8_t(1));
  // The mask starts at 1 everywhere and this clears one pixel whose value is 0, taking the first
  // bin from 9 to 8.
  mask->maskImage()->typedMem<std::uint8_t>()->at(0, 0) = 0;
  GlHistogram h;
  h.setMinmaxIntensity(Eigen::Vector2d(0, 9));
  h.setBinCount(3);
  ASSERT_TRUE(h.update(*in, mask.get()));
  TypedImage<float> const* d = h.typedData();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->width(), 3);
  // Bins [0, 3), [3, 6), [6, 9]: three rows of 0..9, one 0 masked out, row 3 out of range.
  EXPECT_EQ(d->at(0), 8.f);
  EXPECT_EQ(d->at(1), 9.f);
  EXPECT_EQ(d->at(2), 12.f);
  h.setMinmaxIntensity(Eigen::Vector2d(0, 0));
  EXPECT_FALSE(h.update(*in, mask.get())) << "an empty range";
  // The failed update also drops the earlier counts, so stale data cannot be read after it.
  EXPECT_EQ(h.typedData(), nullptr);
}

TEST(CircleHough, FindsDiscsInWholePixelsWithinTheRadiusRange) {
  auto in = image(PixelType::UShort, 80, 60, [](int x, int y) {
    // Two bright discs, radius 6 at (20, 30) and radius 9 at (55, 20), lie far enough apart that a
    // detection can match only one of them.
    return std::hypot(x - 20.0, y - 30.0) <= 6 || std::hypot(x - 55.0, y - 20.0) <= 9 ? 1000.0 : 100.0;
  });
  CircleHoughTransform hough(in->mem(), Eigen::Vector4i::Zero(), Eigen::Vector2i(4, 12));
  ASSERT_TRUE(hough.compute(0.2f, 0.0f));
  auto circles = hough.detections(0.8f, true);
  ASSERT_EQ(circles.size(), 2u);
  for (Eigen::Vector3i const& c : circles) {
    // A detection may miss the true centre by one pixel along one axis, but not along both.
    bool first = std::abs(c[0] - 20) + std::abs(c[1] - 30) <= 1;
    bool second = std::abs(c[0] - 55) + std::abs(c[1] - 20) <= 1;
    EXPECT_TRUE(first || second) << c.transpose();
    EXPECT_NEAR(c[2], first ? 6 : 9, 1);
  }
  // Both discs are larger than this range, so whatever is still detected must keep to radii 2 to 4
  // and not report the true 6 or 9.
  CircleHoughTransform small(in->mem(), Eigen::Vector4i::Zero(), Eigen::Vector2i(2, 4));
  ASSERT_TRUE(small.compute(0.2f, 0.0f));
  for (Eigen::Vector3i const& c : small.detections(0.8f, true)) EXPECT_TRUE(c[2] >= 2 && c[2] <= 4) << c.transpose();
  // A missing image is accepted by the constructor and reported only when compute returns false.
  CircleHoughTransform none(nullptr, Eigen::Vector4i::Zero(), Eigen::Vector2i(2, 4));
  EXPECT_FALSE(none.compute(0.2f, 0.0f));
}

}  // namespace
}  // namespace Tessarin
