// Dead-pixel hole filling: means of the known 3 x 3 neighbours, ring by ring, per pixel type.
#include "preprocessing/HoleFilling.h"
#include "preprocessing/PreprocessingFixtures.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::Preprocessing {
namespace {

// Writes 1 at each listed (x, y) and nothing elsewhere, so the other pixels count as known only
// because a new image starts at zero.
std::unique_ptr<ExplicitMask> maskOf(int w, int h, std::vector<std::pair<int, int>> const& holes) {
  auto image = TypedImage<std::uint8_t>::create(Eigen::Vector3i(w, h, 1));
  for (auto [x, y] : holes) image->at(x, y) = 1;
  return ExplicitMask::convert(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
}

// The 99 stored at the hole must not enter the mean: the eight neighbours 1 to 8 add up to 36 and
// give 4.5. Integer types truncate the mean here instead of rounding it. In the Double case the
// two known zeros still count in the divisor, hence 0.25 / 3.
TEST(HoleFilling, MeansOfKnownNeighboursPerPixelType) {
  struct Case {
    PixelType type;
    std::vector<double> values;  // 3 x 3, row by row
    int hx, hy;
    double want;
  };
  for (Case const& c : {
           Case{PixelType::Float, {1, 2, 3, 4, 99, 5, 6, 7, 8}, 1, 1, 4.5},
           Case{PixelType::Float, {99, 1, 0, 2, 3, 0, 0, 0, 0}, 0, 0, 2.0},          // corner: 3 neighbours
           Case{PixelType::UShort, {99, 1, 0, 2, 2, 0, 0, 0, 0}, 0, 0, 1.0},         // 5/3 truncated
           Case{PixelType::Short, {99, -1, 0, -2, -2, 0, 0, 0, 0}, 0, 0, -1.0},      // -5/3 truncated toward zero
           Case{PixelType::Double, {0, 0, 0, 0, 0, 0, 0, 0.25, 99}, 2, 2, 0.25 / 3}, // corner with zeros
       }) {
    auto set = test::makeFrames(c.type, 3, 3, 1, [&](int x, int y, int, int) { return c.values[y * 3 + x]; });
    auto mask = maskOf(3, 3, {{c.hx, c.hy}});
    HoleFillingResult r = fillHoles(*mask, *set);
    EXPECT_EQ(r.holes, 1u);
    EXPECT_EQ(r.filled, 1u);
    EXPECT_NEAR(set->img(0)->mem()->valueAt(c.hx, c.hy), c.want, 1e-7) << pixelTypeName(c.type);
  }
}

TEST(HoleFilling, AdjacentHolesUseOnlyKnownPixelsAndRegionsCloseRingByRing) {
  // Two adjacent holes in one sweep: each from its 7 known neighbours, not from the other's new value.
  auto set = test::makeFrames(PixelType::Float, 4, 3, 1, [](int x, int y, int, int) { return 1.0 + x + 4 * y; });
  auto mask = maskOf(4, 3, {{1, 1}, {2, 1}});
  HoleFillingResult r = fillHoles(*mask, *set);
  EXPECT_EQ(r.sweeps, 1u);
  // The frame holds 1 to 12 row by row, so this is 41 / 7 = 5.857. Counting the other hole's
  // stored 7 would give 48 / 8 = 6.
  EXPECT_NEAR(set->img(0)->mem()->valueAt(1, 1), (1 + 2 + 3 + 5 + 9 + 10 + 11) / 7.0, 1e-6);
  EXPECT_NEAR(set->img(0)->mem()->valueAt(2, 1), (2 + 3 + 4 + 8 + 10 + 11 + 12) / 7.0, 1e-6);

  // A 5 x 5 dead block in a 7 x 7 frame closes in three sweeps.
  auto big = test::makeFrames(PixelType::Float, 7, 7, 1, [](int, int, int, int) { return 2.0; });
  std::vector<std::pair<int, int>> block;
  for (int y = 1; y < 6; ++y)
    for (int x = 1; x < 6; ++x) block.emplace_back(x, y);
  r = fillHoles(*maskOf(7, 7, block), *big);
  // The rings hold 16, 8 and 1 pixels. Each sweep can fill only holes that already touch a known
  // pixel, so the centre (3, 3) has to wait for the third.
  EXPECT_EQ(r.sweeps, 3u);
  EXPECT_EQ(r.filled, 25u);
  EXPECT_EQ(big->img(0)->mem()->valueAt(3, 3), 2.0);
}

TEST(HoleFilling, AMaskWithoutKnownPixelsStopsAtOnce) {
  auto set = test::makeFrames(PixelType::UShort, 5, 4, 2, [](int, int, int, int) { return 7.0; });
  std::vector<std::pair<int, int>> all;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) all.emplace_back(x, y);
  test::PreprocessingInfoLog info;
  // The capture must exist before fillHoles runs, since the summary line is logged during that
  // call.
  Log::ScopedCapture capture;
  HoleFillingResult r = fillHoles(*maskOf(5, 4, all), *set);
  EXPECT_EQ(r.sweeps, 1u) << "a sweep that fills nothing ends the filling";
  EXPECT_EQ(r.filled, 0u);
  // Holes that could not be filled read 0 afterwards, not the 7 they held. The last pixel of the
  // second frame is checked, so the clearing has to reach beyond the first frame.
  EXPECT_EQ(set->img(1)->mem()->valueAt(4, 3), 0.0);
  // The 20 holes are the 5 x 4 mask pixels, counted once although the set has two frames.
  EXPECT_TRUE(capture->containsText("Fixed 0/20 holes."));
}

TEST(HoleFilling, EveryChannelOfAMultiChannelFrameIsFilledFromTheOneMask) {
  auto frame = ImageMath::test::makeImage<float>(Eigen::Vector3i(3, 3, 1), 2,
                                                 [](int x, int y, int, int c) { return c == 0 ? x + 3.0 * y : 100.0; });
  // A bad value in channel 1 alone. If it leaked into the mean the result would be (800 - 5) / 9 =
  // 88.3 instead of 100.
  frame->mem()->typed<float>()->at(1, 1, 0, 1) = -5;
  auto set = ImageMath::test::makeSet({frame});
  HoleFillingResult r = fillHoles(*maskOf(3, 3, {{1, 1}}), *set);
  // The count is in mask pixels, not in pixels times channels.
  EXPECT_EQ(r.filled, 1u);
  EXPECT_NEAR(set->img(0)->mem()->valueAt(1, 1, 0, 0), 4.0, 1e-6);
  EXPECT_NEAR(set->img(0)->mem()->valueAt(1, 1, 0, 1), 100.0, 1e-6);
  EXPECT_NEAR(set->img(0)->mem()->valueAt(2, 2, 0, 0), 8.0, 1e-6) << "known pixels stay";
}

}  // namespace
}  // namespace Tessarin::CT::Preprocessing
