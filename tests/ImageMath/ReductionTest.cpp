// Reductions: sums, means, norms, extremes with positions, over images and sets with selections.
#include "ImageMathFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::ImageMath::test {
namespace reduction_test {

// Small images and sets with hand-computable contents are reduced to one value per channel, and
// the results are compared with those numbers. Reductions are started through leaf or expression
// methods, or through ReductionWrapperTpl when a frame selection is needed. For min and max, a
// caller's vector can also receive one position per channel, as x, y, z and frame index. Those
// entries are appended, so a test that reuses a vector clears it first or counts the entries
// already there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The neutral values for min and max are the finite limits +kMax and -kMax, not infinities.
constexpr double kMax = std::numeric_limits<double>::max();

TEST(Reduction, SumAndMeanOfConstantImage) {
  for (PixelType t : {PixelType::Float, PixelType::Double, PixelType::UByte, PixelType::HalfFloat}) {
    // With 4 * 3 * 2 = 24 voxels reading 0.5, the sum is 12 and the mean 0.5. Ignoring the scale
    // would double both.
    auto img = makeImage(t, {4, 3, 2}, 1, [](int, int, int, int) { return 1; });
    img->setShiftAndScale(0, 2);  // stored 1 stands for 0.5
    ImageLeaf leaf(*img);
    EXPECT_DOUBLE_EQ(leaf.sum()[0], 12.0) << pixelTypeName(t);
    EXPECT_DOUBLE_EQ(leaf.mean()[0], 0.5) << pixelTypeName(t);
  }
}

TEST(Reduction, NormsPerChannel) {
  // Channel 0 holds -1, 0, 1 and channel 1 holds -2 three times. Absolute sums are 2 and 6,
  // squared sums 2 and 12, plain sums 0 and -6, so the three reductions cannot be confused.
  auto img = makeImage<float>({3, 1, 1}, 2, [](int x, int, int, int c) { return c == 0 ? x - 1.0 : -2.0; });
  ImageLeaf leaf(*img);
  Eigen::VectorXd l1 = leaf.l1Norm(), l2 = leaf.squaredl2Norm(), s = leaf.sum();
  EXPECT_EQ(l1, Eigen::Vector2d(2, 6));
  EXPECT_EQ(l2, Eigen::Vector2d(2, 12));
  EXPECT_EQ(s, Eigen::Vector2d(0, -6));
}

// Makes one single-voxel frame per value, in the given order, so a frame index is also an index
// into the values.
std::unique_ptr<SharedImageSet> singlePixelSet(std::vector<double> values) {
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (double v : values) frames.push_back(makeImage<float>({1, 1, 1}, 1, [v](int, int, int, int) { return v; }));
  return makeSet(frames);
}

TEST(Reduction, SetsAndSelections) {
  auto set = singlePixelSet({1, 2, 3});
  set->setSelection(Selection({1}));  // the builders ignore the set's own selection
  SetLeaf leaf(*set);
  EXPECT_EQ(leaf.sum()[0], 6);
  // Only a selection handed to the wrapper restricts the frames: 0 and 2 give 1 + 3 = 4. The null
  // argument asks for no positions.
  internal::ReductionWrapperTpl<ImgOps::add, SetLeaf> selected(leaf, Selection({0, 2}));
  EXPECT_EQ(selected.eval(nullptr)[0], 4);
  EXPECT_EQ(leaf.min()[0], 1);
  EXPECT_EQ(leaf.max()[0], 3);
  EXPECT_DOUBLE_EQ(leaf.mean()[0], 2.0);
}

TEST(Reduction, OneImageMaskAppliedToEverySetFrame) {
  auto set = singlePixelSet({1, 2, 3});
  auto mask = makeImage<std::uint8_t>({1, 1, 1}, 1, [](int, int, int, int) { return 2; });
  SetLeaf leaf(*set);
  // The mask multiplies before squaring, in every frame: (0 * 2)², (1 * 2)² and (2 * 2)² give 0 +
  // 4 + 16. Squaring first would give 10.
  EXPECT_EQ(((leaf - 1.0) * Array<SharedImage, std::uint8_t>(*mask)).pow2().sum()[0], 0 + 4 + 16);
}

TEST(Reduction, ExtremePositions) {
  // Minimum 1 in both frames: the lower frame index wins.
  auto a = makeImage<float>({3, 2, 1}, 1, [](int x, int y, int, int) { return x == 2 && y == 1 ? 1 : 5; });
  // The minimum also occurs twice inside this frame, at y = 0 and y = 1; the expected position is
  // the first of them. The same holds for the 9s, first met at x = 1.
  auto b = makeImage<float>({3, 2, 1}, 1, [](int x, int, int, int) { return x == 0 ? 1 : 9; });
  auto set = makeSet({b, a});
  std::vector<Eigen::Vector4i> pos;
  EXPECT_EQ(SetLeaf(*set).min(&pos)[0], 1);
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0], Eigen::Vector4i(0, 0, 0, 0));
  pos.clear();
  EXPECT_EQ(SetLeaf(*set).max(&pos)[0], 9);
  EXPECT_EQ(pos[0], Eigen::Vector4i(1, 0, 0, 0));

  // Max of a three-channel image appends three entries after the ones already there.
  auto rgb = makeImage<float>({2, 2, 2}, 3, [](int x, int y, int z, int c) { return c == 0 ? x : (c == 1 ? y : -z); });
  // The two existing entries must survive, so the channel positions land at indices 2 to 4.
  std::vector<Eigen::Vector4i> kept{Eigen::Vector4i(7, 7, 7, 7), Eigen::Vector4i(8, 8, 8, 8)};
  Eigen::VectorXd m = ImageLeaf(*rgb).max(&kept);
  // The channels hold x, y and -z, so their maxima 1, 1 and 0 are first reached at different
  // voxels. This shows that every channel tracks its own position.
  EXPECT_EQ(m, Eigen::Vector3d(1, 1, 0));
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0], Eigen::Vector4i(7, 7, 7, 7));
  EXPECT_EQ(kept[2], Eigen::Vector4i(1, 0, 0, 0));
  EXPECT_EQ(kept[3], Eigen::Vector4i(0, 1, 0, 0));
  EXPECT_EQ(kept[4], Eigen::Vector4i(0, 0, 0, 0));

  // A sum leaves the positions alone.
  std::vector<Eigen::Vector4i> untouched{Eigen::Vector4i(1, 2, 3, 4)};
  ImageLeaf(*rgb).reduce<ImgOps::add>(&untouched);
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(Reduction, NaNAndEmptyInputs) {
  // The pixels are 0, NaN, 2. Extremes skip the NaN in the middle, while the sum lets it through.
  auto img = makeImage<float>({3, 1, 1}, 1, [](int x, int, int, int) { return x == 1 ? kNaN : x; });
  ImageLeaf leaf(*img);
  EXPECT_EQ(leaf.min()[0], 0);
  EXPECT_EQ(leaf.max()[0], 2);
  EXPECT_TRUE(std::isnan(leaf.sum()[0]));
  std::vector<Eigen::Vector4i> pos;
  EXPECT_EQ(leaf.max(&pos)[0], 2);
  EXPECT_EQ(pos[0], Eigen::Vector4i(2, 0, 0, 0));

  // An image without voxels still has two channels, so each reduction returns two neutral values
  // and min appends two positions of -1.
  auto empty = makeImage<float>({0, 0, 0}, 2);
  ImageLeaf e(*empty);
  EXPECT_EQ(e.sum(), Eigen::Vector2d(0, 0));
  EXPECT_EQ(e.min(), Eigen::Vector2d(kMax, kMax));
  EXPECT_EQ(e.max(), Eigen::Vector2d(-kMax, -kMax));
  pos.clear();
  e.min(&pos);
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0], Eigen::Vector4i(-1, -1, -1, -1));

  // No frame selected: neutral value and no position.
  auto set = singlePixelSet({1, 2});
  // Index 5 names no frame in a set of two, so the selection comes out empty rather than falling
  // back to all frames.
  internal::ReductionWrapperTpl<ImgOps::min, SetLeaf> none(SetLeaf(*set), Selection({5}));
  pos.clear();
  EXPECT_EQ(none.eval(&pos)[0], kMax);
  EXPECT_EQ(pos[0], Eigen::Vector4i(-1, -1, -1, -1));

  // Zero channels give an empty vector.
  Eigen::VectorXd none0 = ChannelWiseScalar<float, -1>(std::vector<float>{}).sum();
  EXPECT_EQ(none0.size(), 0);
}

TEST(Reduction, OneDimensionalAndCpuOnlyFramesGoThroughThePool) {
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int i = 0; i < 4; ++i)
    frames.push_back(makeImage<double>({5, 1, 1}, 1, [i](int x, int, int, int) { return x * (i + 1); }));
  auto set = makeSet(frames);
  std::vector<Eigen::Vector4i> pos;
  SetLeaf leaf(*set);
  // The x values 0 to 4 add up to 10, and frame i multiplies them by i + 1. The largest value is
  // therefore 4 * 4 = 16, at x = 4 in frame 3.
  EXPECT_EQ(leaf.sum()[0], 10 * (1 + 2 + 3 + 4));
  EXPECT_EQ(leaf.max(&pos)[0], 16);
  EXPECT_EQ(pos[0], Eigen::Vector4i(4, 0, 0, 3));
}

// The density range of the polychromatic simulation: scaled integers read in real units, NaN channels
// left at the neutral values, and frames of every kind giving the same extremes whether they are
// reduced at once or on the worker threads.
TEST(Reduction, DensityRangesOverSets) {
  // The stored 1000 reads as 1000 / 2 = 500, so the range comes back in real units.
  auto u32 = makeImage<std::uint32_t>({2, 1, 1}, 1, [](int x, int, int, int) { return x ? 1000 : 0; });
  u32->setShiftAndScale(0, 2);
  auto scaled = makeSet({u32});
  EXPECT_EQ(SetLeaf(*scaled).min()[0], 0);
  EXPECT_EQ(SetLeaf(*scaled).max()[0], 500);

  // Channel 1 is NaN throughout and ends at the neutral values, without disturbing channel 0,
  // which runs from 0 to 2.
  auto nan = makeImage<float>({3, 2, 1}, 2, [](int x, int, int, int c) { return c == 1 ? kNaN : x; });
  auto nanSet = makeSet({nan});
  EXPECT_EQ(SetLeaf(*nanSet).min(), Eigen::Vector2d(0, kMax));
  EXPECT_EQ(SetLeaf(*nanSet).max(), Eigen::Vector2d(2, -kMax));

  // Five channels, int and double frames are CPU jobs; float frames of the same values are not.
  auto fill = [](int f) { return [f](int x, int y, int, int c) { return (x + 2 * y) * (c + 1) - 3 * f; }; };
  for (PixelType t : {PixelType::Float, PixelType::Int, PixelType::Double}) {
    for (int channels : {1, 5}) {
      // x + 2y runs from 0 to 3 + 4 = 7, and frame 1 lies 3 lower than frame 0. So the minimum is
      // -3 at the origin of frame 1 and the maximum 7 * (c + 1) at (3, 2, 0) of frame 0, each
      // reached only once.
      auto set = makeSet({makeImage(t, {4, 3, 1}, channels, fill(0)), makeImage(t, {4, 3, 1}, channels, fill(1))});
      std::vector<Eigen::Vector4i> kept{Eigen::Vector4i(9, 9, 9, 9)};
      // The order of these two initialisers matters: min appends its positions first, then max,
      // both behind the entry already present.
      Eigen::VectorXd lo = SetLeaf(*set).min(&kept), hi = SetLeaf(*set).max(&kept);
      // This check is fatal because the loop below indexes up to 2 * channels, which would run
      // past a shorter vector.
      ASSERT_EQ(kept.size(), std::size_t(1 + 2 * channels)) << pixelTypeName(t);
      EXPECT_EQ(kept[0], Eigen::Vector4i(9, 9, 9, 9));
      for (int c = 0; c < channels; ++c) {
        EXPECT_EQ(lo[c], -3) << pixelTypeName(t) << " channel " << c;
        EXPECT_EQ(hi[c], 7 * (c + 1)) << pixelTypeName(t) << " channel " << c;
        EXPECT_EQ(kept[std::size_t(1 + c)], Eigen::Vector4i(0, 0, 0, 1)) << pixelTypeName(t);
        EXPECT_EQ(kept[std::size_t(1 + channels + c)], Eigen::Vector4i(3, 2, 0, 0)) << pixelTypeName(t);
      }
    }
  }
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
