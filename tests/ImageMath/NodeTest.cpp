// The node contract: image counts, device strategies and node pixel types; leaves (blocks, borders,
// raw values); casts, selects and device-strategy wrappers.
#include "ImageMathFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::ImageMath::test {
namespace {

// These tests build small expression trees over images of a few pixels with known values and check
// them in two ways. Queries such as numImgs, deviceStrategy and imgDesc are compared without
// running the tree, while computed values come from assigning the tree to a leaf over a fresh
// image and reading single elements back. The fills are chosen so that a wrong pixel, branch or
// channel gives a different number. Leaves refer to images held by the test's local pointers, so
// those must live until the tree has been evaluated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Evaluates a tree into a new image of pixel type P and the given size and returns the value at x. Run-time
/// typed operands must have the target's pixel type.
template <typename P = double, typename E>
double evalAt(E const& e, int x = 0, Eigen::Vector3i size = {1, 1, 1}, int channels = 1, int c = 0) {
  // The default size of one voxel suits scalars and one-pixel images; a tree over larger images
  // needs their size passed in, as the three-pixel tests do.
  auto out = makeImage<P>(size, channels);
  ImageLeaf o(*out);
  // A non-fatal check is needed because gtest's ASSERT macros cannot be used in a function that
  // returns a value. After a refused assignment the failure is recorded and the element is still
  // read.
  EXPECT_TRUE((o = e));
  return at(*out, x, 0, 0, c);
}

TEST(Node, ImageCountsAndStrategies) {
  auto f = makeImage<float>({2, 2, 1}, 1);
  auto f4 = makeImage<float>({2, 2, 1}, 4);
  auto f5 = makeImage<float>({2, 2, 1}, 5);
  auto i32 = makeImage<std::int32_t>({2, 2, 1}, 1);
  auto u32 = makeImage<std::uint32_t>({2, 2, 1}, 1);
  auto d = makeImage<double>({2, 2, 1}, 1);
  // The same image three times still counts as three, because the count is per frame. Combined
  // with the set of one, the expected count stays 3, not 4.
  auto set3 = makeSet({f, f, f});
  auto set1 = makeSet({f});
  // Each row holds results already computed while the table is built, followed by the expected
  // pair, so the loop below only compares.
  struct Case {
    char const* name;
    int numImgs;
    DeviceStrategy strategy;
    int expectedImgs;
    DeviceStrategy expectedStrategy;
  } const cases[] = {
      {"constants", (Scalar<double>(1) + 2.0).numImgs(), (Scalar<double>(1) + 2.0).deviceStrategy(), 0, Either},
      {"float image", ImageLeaf(*f).numImgs(), ImageLeaf(*f).deviceStrategy(), 1, Either},
      {"4 channels", ImageLeaf(*f4).numImgs(), ImageLeaf(*f4).deviceStrategy(), 1, Either},
      {"5 channels", (ImageLeaf(*f5) * 2.0).numImgs(), (ImageLeaf(*f5) * 2.0).deviceStrategy(), 1, CpuOnly},
      {"int32", (ImageLeaf(*f) + ImageLeaf(*i32)).numImgs(), (ImageLeaf(*f) + ImageLeaf(*i32)).deviceStrategy(), 1,
       CpuOnly},
      {"uint32", ImageLeaf(*u32).numImgs(), ImageLeaf(*u32).deviceStrategy(), 1, CpuOnly},
      {"double", ImageLeaf(*d).numImgs(), ImageLeaf(*d).deviceStrategy(), 1, CpuOnly},
      {"set 3 with set 1", (SetLeaf(*set3) - SetLeaf(*set1)).numImgs(),
       (SetLeaf(*set3) - SetLeaf(*set1)).deviceStrategy(), 3, Either},
      {"forced gpu", (ImageLeaf(*f) * 2.0).withDeviceStrategy(Gpu).numImgs(),
       (ImageLeaf(*f) * 2.0).withDeviceStrategy(Gpu).deviceStrategy(), 1, Gpu},
      {"forced gpu over cpu only", ImageLeaf(*i32).withDeviceStrategy(Gpu).numImgs(),
       ImageLeaf(*i32).withDeviceStrategy(Gpu).deviceStrategy(), 1, CpuOnly},
      {"variable", Variable(3).numImgs(), Variable(3).deviceStrategy(), 0, Either},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.numImgs, c.expectedImgs) << c.name;
    EXPECT_EQ(c.strategy, c.expectedStrategy) << c.name;
  }
}

TEST(Node, PixelTypeDescribesButDoesNotChangeTheComputation) {
  auto half = makeImage<float>({1, 1, 1}, 1, [](int, int, int, int) { return 0.5; });
  ImageLeaf leaf(*half);
  // The descriptor reports the type of the left operand here, the int 3, yet 3 - 0.5 has to stay
  // 2.5. Rounding to the reported type would lose the half.
  auto e = 3 - leaf;
  EXPECT_EQ(e.imgDesc().pixelType(), PixelType::Int);
  EXPECT_EQ(evalAt<float>(e), 2.5);
  auto cmp = leaf < 2.0;
  EXPECT_EQ(cmp.imgDesc().pixelType(), PixelType::UByte);
  EXPECT_EQ(evalAt<float>(cmp), 1.0);
  EXPECT_EQ(sqrt(leaf).imgDesc().pixelType(), PixelType::Float);
  EXPECT_EQ((leaf * 2).imgDesc().pixelType(), PixelType::Float);
  // The value type is Double even though the memory holds floats: computation is in double
  // whatever the storage.
  EXPECT_EQ(leaf.convertToMemImgExpr<float>().valuePixelType(), PixelType::Double);
  auto u16 = makeImage<std::uint16_t>({1, 1, 1}, 1);
  // A cast alters the values, not the described pixel type, so the node still reports the image's
  // UShort.
  EXPECT_EQ(ImageLeaf(*u16).cast<float>().imgDesc().pixelType(), PixelType::UShort);
}

TEST(Node, ClampTakesTheMaximumFirst) {
  // The pixels are 0, 5 and 10: one below, one inside and one above the range 2 to 7.
  auto img = makeImage<float>({3, 1, 1}, 1, [](int x, int, int, int) { return x * 5; });
  ImageLeaf leaf(*img);
  EXPECT_EQ(evalAt<float>(leaf.clamp(2, 7), 0, {3, 1, 1}), 2);
  EXPECT_EQ(evalAt<float>(leaf.clamp(2, 7), 1, {3, 1, 1}), 5);
  EXPECT_EQ(evalAt<float>(leaf.clamp(2, 7), 2, {3, 1, 1}), 7);
  // Reversed bounds reveal the order: max(10, 9) is 10, then min(10, 1) is 1. Taking the minimum
  // first would give 9.
  EXPECT_EQ(evalAt<float>(leaf.clamp(9.0, 1.0), 2, {3, 1, 1}), 1);
}

TEST(Node, Casts) {
  Scalar<double> tenth(0.1);
  // The expected value is the float nearest to 0.1 widened back to double, which shows that the
  // cast really drops precision in a double computation.
  EXPECT_EQ(evalAt(tenth.cast<float>()), 0.10000000149011612);
  EXPECT_EQ(evalAt(Scalar<double>(0.5).cast<bool>()), 1);
  // Casting to bool tests for "not equal to zero", so NaN becomes 1 while negative zero becomes 0.
  EXPECT_EQ(evalAt(Scalar<double>(kNaN).cast<bool>()), 1);
  EXPECT_EQ(evalAt(Scalar<double>(-0.0).cast<bool>()), 0);
  EXPECT_EQ(evalAt(Scalar<double>(-2.7).cast<int>()), -2);
  // Out-of-range values saturate at the largest int and NaN becomes 0. A bare C++ conversion would
  // be undefined for both.
  EXPECT_EQ(evalAt(Scalar<double>(1e20).cast<int>()), 2147483647);
  EXPECT_EQ(evalAt(Scalar<double>(kNaN).cast<int>()), 0);
  auto img = makeImage<std::uint8_t>({2, 1, 1}, 1, [](int x, int, int, int) { return x == 0 ? 50 : 150; });
  // 50 passes the comparison and 150 does not. The cast to int keeps the comparison's UByte
  // descriptor, so the target below is an 8-bit image.
  auto mask = (ImageLeaf(*img) < 100).cast<int>();
  EXPECT_EQ(mask.imgDesc().pixelType(), PixelType::UByte);
  EXPECT_EQ(evalAt<std::uint8_t>(mask, 0, {2, 1, 1}), 1);
  EXPECT_EQ(evalAt<std::uint8_t>(mask, 1, {2, 1, 1}), 0);
}

TEST(Node, SelectEvaluatesOneBranchFromChannelZero) {
  // The third pixel is NaN; NaN > 10 is false, so it must take the second branch and yield 0.
  auto img = makeImage<float>({3, 1, 1}, 1, [](int x, int, int, int) { return x == 0 ? 5 : (x == 1 ? 20 : kNaN); });
  ImageLeaf leaf(*img);
  auto s = (leaf > 10).select(1.0, 0.0);
  EXPECT_EQ(evalAt<float>(s, 0, {3, 1, 1}), 0);
  EXPECT_EQ(evalAt<float>(s, 1, {3, 1, 1}), 1);
  EXPECT_EQ(evalAt<float>(s, 2, {3, 1, 1}), 0);

  // A one-channel condition drives three-channel branches; the condition counts as three channels.
  auto cond = makeImage<float>({2, 1, 1}, 1, [](int x, int, int, int) { return x; });
  // The tens digit names the branch and the units digit the channel. Pixel 0 has condition 0 and
  // reads 20 + 2 = 22; pixel 1 has condition 1 and reads 10 + 1 = 11.
  auto a = makeImage<float>({2, 1, 1}, 3, [](int, int, int, int c) { return 10 + c; });
  auto b = makeImage<float>({2, 1, 1}, 3, [](int, int, int, int c) { return 20 + c; });
  auto sel = ImageLeaf(*cond).select(ImageLeaf(*a), ImageLeaf(*b));
  EXPECT_EQ(sel.imgDesc().channels(), 3);
  auto out = makeImage<float>({2, 1, 1}, 3);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = sel));
  EXPECT_EQ(at(*out, 0, 0, 0, 2), 22);
  EXPECT_EQ(at(*out, 1, 0, 0, 1), 11);
}

TEST(Node, BlockViews) {
  // Each value spells out its coordinates, and the largest, 313131, is still exact in a float.
  auto vol = makeImage<float>({32, 32, 32}, 1, [](int x, int y, int z, int) { return x + 100 * y + 10000 * z; });
  ImageLeaf leaf(*vol);
  auto column = leaf.block({0, 4, 0}, {1, 10, 1});
  ImageDescriptor d = column.imgDesc();
  // The 1 x 10 x 1 block is described as 10 x 1 x 1, so a column along y can be assigned to a line
  // along x. Element x then comes from y = 4 + x.
  EXPECT_EQ(d.size(), Eigen::Vector3i(10, 1, 1));
  auto line = makeImage<float>({10, 1, 1}, 1);
  ImageLeaf l(*line);
  EXPECT_TRUE((l = column));
  for (int x = 0; x < 10; ++x) EXPECT_EQ(at(*line, x), 100 * (4 + x));

  // Clamp-to-border returns the unmapped border value; clamp-to-edge the edge element.
  auto img = makeImage<float>({3, 1, 1}, 1, [](int x, int, int, int) { return 10 * (x + 1); });
  // Stored 10, 20, 30 now read as 5, 10, 15. The border value 7 must come back as 7, not 3.5.
  img->setShiftAndScale(0, 2);
  ImageLeaf border(*img, false, Nearest, ClampToBorder, {7, 0, 0, 0});
  ImageLeaf edge(*img);
  // The block starts one voxel before the image, so its element 0 lies outside and its element 1
  // is image voxel 0.
  auto shiftedB = border.block({-1, 0, 0}, {3, 1, 1});
  auto shiftedE = edge.block({-1, 0, 0}, {3, 1, 1});
  EXPECT_EQ(evalAt<float>(shiftedB, 0, {3, 1, 1}), 7);
  EXPECT_EQ(evalAt<float>(shiftedB, 1, {3, 1, 1}), 5);
  EXPECT_EQ(evalAt<float>(shiftedE, 0, {3, 1, 1}), 5);
  EXPECT_EQ(evalAt<float>(shiftedE, 2, {3, 1, 1}), 10);
}

TEST(Node, ReferencedScalarIsReadAtEvaluation) {
  double gain = 1.0;
  auto img = makeImage<double>({1, 1, 1}, 1, [](int, int, int, int) { return 3; });
  // The tree keeps a reference to gain, so the later change to 4 counts: 3 * 4 = 12, where a
  // stored copy would give 3. The variable must outlive the tree.
  auto e = ImageLeaf(*img) * Scalar<double&>(gain);
  gain = 4.0;
  EXPECT_EQ(evalAt(e), 12.0);
}

TEST(Node, LeafSettings) {
  auto img = makeImage<float>({1, 1, 1}, 1);
  ImageLeaf leaf(*img);
  // The setters return whether anything changed, so false here also shows that a new leaf starts
  // with ClampToEdge.
  EXPECT_FALSE(leaf.setWrap(ClampToEdge));
  EXPECT_TRUE(leaf.setWrap(ClampToBorder));
  EXPECT_FALSE(leaf.setWrap(ClampToBorder));
  EXPECT_TRUE(leaf.setMagFilter(Linear));
  auto e = leaf * 2.0 + ImageLeaf(*img);
  EXPECT_TRUE(e.setMagFilterRecursive(Linear));  // the second leaf changes
  EXPECT_FALSE(e.setMagFilterRecursive(Linear));

  auto set = makeSet({img});
  SetLeaf one(*set);
  EXPECT_EQ(one.convertToSharedImgExpr(3).image(), img.get());  // a set of one serves every index
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
