// Channel nodes: reductions over channels, combinations, views, and assignment through a view on the CPU
// and the GPU.
#include "ImageMathFixtures.h"

#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace Tessarin::ImageMath::test {
namespace {

// Builds small images whose values are formulas of position and channel, assigns channel
// expressions to an output leaf and compares single pixels with values worked out by hand. An
// assignment converts to bool and tells whether it was carried out, so success and refusal are
// both tested through it. The first tests work on plain memory images. Those on the GL fixture
// call gl() on a target beforehand, which moves the evaluation to the GPU, and expect the same
// pixels from both sides.
TEST(Channel, MapAndOffsets) {
  EXPECT_EQ(internal::channelMap({1, 2, 1}), (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(internal::channelOffsets({1, 2, 1}), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_TRUE(internal::channelMap({}).empty());
}

TEST(Channel, Reductions) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::vector<double> v;
    double sum, max, length;
  };
  // The NaN rows pin down an order dependence of the maximum: a NaN in the first channel sticks,
  // so {nan, 5} gives NaN, while a later one is passed over, so {1, nan, 2} gives 2. Sum and
  // length become NaN in either position.
  std::vector<Row> rows = {{{3, 4}, 7, 4, 5}, {{1, nan, 2}, nan, 2, nan}, {{nan, 5}, nan, nan, nan}};
  for (Row const& r : rows) {
    int n = int(r.v.size());
    auto img = makeImage<float>({2, 1, 1}, n, [&](int, int, int, int c) { return r.v[c]; });
    auto out = makeImage<float>({2, 1, 1}, 1);
    ImageLeaf a(*img), o(*out);
    // NaN compares unequal to itself, so an expected NaN has to be tested with isnan.
    auto expectValue = [](double got, double want) {
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
      else EXPECT_DOUBLE_EQ(got, want);
    };
    EXPECT_TRUE((o = channelSum(a)));
    expectValue(at(*out, 1), r.sum);
    EXPECT_TRUE((o = channelMax(a)));
    expectValue(at(*out, 1), r.max);
    EXPECT_TRUE((o = channelLength(a)));
    expectValue(at(*out, 1), r.length);
  }
  auto u16 = makeImage<std::uint16_t>({2, 2, 1}, 2);
  ImageLeaf b(*u16);
  // A sum keeps the operand's pixel type, whereas a length involves a square root and is reported
  // as Double.
  EXPECT_EQ(channelSum(b).imgDesc().pixelType(), PixelType::UShort);
  EXPECT_EQ(channelLength(b).imgDesc().pixelType(), PixelType::Double);
  EXPECT_EQ(channelSum(b).imgDesc().channels(), 1);
}

TEST(Channel, CombinationsAndViews) {
  auto two = makeImage<float>({3, 2, 1}, 2, [](int x, int y, int, int c) { return 10 * c + x + 3 * y; });
  auto one = makeImage<float>({3, 2, 1}, 1, [](int x, int y, int, int) { return 100 + x + 3 * y; });
  ImageLeaf a(*two), b(*one);
  auto combined = combineChannels(a, b);
  EXPECT_EQ(combined.imgDesc().channels(), 3);
  auto out = makeImage<float>({3, 2, 1}, 4);
  ImageLeaf o(*out);
  // The operand is itself a combination, so nesting must keep the channel order. At (2, 1) x + 3y
  // is 5, which gives 5 and 15 from the two-channel image, 105 from the other, then the constant
  // 2.5 as a channel of its own.
  EXPECT_TRUE((o = combineChannels(combined, 2.5)));
  EXPECT_DOUBLE_EQ(at(*out, 2, 1, 0, 0), 5);
  EXPECT_DOUBLE_EQ(at(*out, 2, 1, 0, 1), 15);
  EXPECT_DOUBLE_EQ(at(*out, 2, 1, 0, 2), 105);
  EXPECT_DOUBLE_EQ(at(*out, 2, 1, 0, 3), 2.5);

  auto three = makeImage<float>({3, 2, 1}, 3);
  ImageLeaf t(*three);
  // A view may reorder and repeat channels. At (1, 1) the source holds 4 and 14, so the list 1, 0,
  // 1 reads 14, 4, 14.
  EXPECT_TRUE((t = a.channels({1, 0, 1})));
  EXPECT_DOUBLE_EQ(at(*three, 1, 1, 0, 0), 14);
  EXPECT_DOUBLE_EQ(at(*three, 1, 1, 0, 1), 4);
  // Streaming repeats the single channel three times, so the last channel at (1, 0) is 101 * 2 =
  // 202.
  EXPECT_TRUE((t = b.streamChannels(3) * 2.0));
  EXPECT_DOUBLE_EQ(at(*three, 1, 0, 0, 2), 202);
  EXPECT_EQ(a.head<1>().imgDesc().channels(), 1);
  // Zero is an accepted count and gives an expression without channels; a negative one throws.
  EXPECT_EQ(b.streamChannels(0).imgDesc().channels(), 0);
  EXPECT_THROW(b.streamChannels(-1), std::length_error);

  // Five viewed channels are more than one four-component texel holds, and such a view is confined
  // to the CPU. Four leave the choice of device open.
  EXPECT_EQ(o.channels({0, 1, 2, 3, 0}).deviceStrategy(), CpuOnly);
  EXPECT_EQ(o.channels({0, 1, 2, 3}).deviceStrategy(), Either);
  EXPECT_EQ(combineChannels(a, a, a).imgDesc().channels(), 6);
}

TEST(Channel, OutOfRangeViewIsRefused) {
  auto img = makeImage<float>({2, 2, 1}, 2, [](int, int, int, int) { return 7; });
  ImageLeaf a(*img);
  Log::ScopedCapture capture;
  // The image has channels 0 and 1, so index 2 is one past the end. Building the view does not
  // throw: it logs, marks itself invalid, and the later assignment returns false with the pixels
  // still at 7.
  auto view = a.channels({0, 2});
  EXPECT_FALSE(view.valid());
  EXPECT_EQ(view.deviceStrategy(), CpuOnly);
  EXPECT_FALSE((view = 1.0));
  EXPECT_DOUBLE_EQ(at(*img, 1, 1, 0, 0), 7);
  EXPECT_TRUE(capture->containsText("channel view reads channels past"));
  EXPECT_TRUE(capture->containsText("invalid channel view"));
}

// Views, folds and a select's condition read their operand in its own layout at the target's positions: an
// operand narrower, shorter or thinner than the target (even one of as many elements) would be read past its
// end. Refused, and nothing is written; a larger operand is read in its own layout.
TEST(Channel, OperandsReadByPositionSpanTheTarget) {
  struct Case {
    Eigen::Vector3i size;
    bool accepted;
  };
  // The target is 4x4x2, or 32 pixels. The first three sizes fall short along one axis each; 8x2x2
  // also has 32 pixels but just two rows, so a check on the element count alone would let it
  // through.
  for (Case const& c : std::vector<Case>{{{2, 4, 2}, false},
                                         {{4, 2, 2}, false},
                                         {{4, 4, 1}, false},
                                         {{8, 2, 2}, false},
                                         {{8, 8, 3}, true}}) {
    // Values start at 1, so neither the view nor the fold can produce the -1 that marks an
    // unwritten target.
    auto two = makeImage<float>(c.size, 2, [](int x, int y, int z, int ch) { return 1 + x + 10 * y + 100 * z + ch; });
    auto one = makeImage<float>(c.size, 1, [](int x, int, int, int) { return x % 2; });
    ImageLeaf a(*two), b(*one);
    using Assign = std::function<bool(ImageLeaf&)>;
    for (auto const& [form, assign] : std::vector<std::pair<char const*, Assign>>{
             {"view", [&](ImageLeaf& o) { return bool(o = a.channels({1})); }},
             {"fold", [&](ImageLeaf& o) { return bool(o = channelSum(a)); }},
             {"select condition", [&](ImageLeaf& o) { return bool(o = b.select(5.0, 6.0)); }}}) {
      SCOPED_TRACE(testing::Message() << form << " over " << c.size.transpose());
      auto out = makeImage<float>({4, 4, 2}, 1, [](int, int, int, int) { return -1; });
      ImageLeaf o(*out);
      Log::ScopedCapture capture;
      EXPECT_EQ(assign(o), c.accepted);
      if (c.accepted) {
        // (3, 3, 1) is the target's last pixel, so a changed value there shows that the assignment
        // reached the end.
        EXPECT_NE(at(*out, 3, 3, 1), -1.0);
        continue;
      }
      EXPECT_TRUE(capture->containsText("is smaller than the target"));
      EXPECT_DOUBLE_EQ(at(*out, 3, 3, 1), -1.0);
    }
  }
}

TEST(Channel, TotalVariationStencil) {
  Eigen::Vector3i size(3, 3, 3);
  Fill f = [](int x, int y, int z, int) { return x * x + 2 * y + 5 * z * z; };
  auto img = makeImage<float>(size, 1, f);
  auto out = makeImage<float>(size, 1);
  ImageLeaf x(*img), o(*out);
  // Each block is the image moved by one pixel along one axis and reaches one pixel past the
  // border, where the edge pixel is read again. Combining the three gives one forward neighbour
  // per channel.
  auto shifted = combineChannels(x.block({1, 0, 0}, size), x.block({0, 1, 0}, size), x.block({0, 0, 1}, size));
  // The view repeats the single channel three times to match the three neighbours. At (0, 0, 0)
  // the differences are 1, 2 and 5, so the result is 8; at (2, 2, 2) the repeated edge makes it 0.
  EXPECT_TRUE((o = channelSum(abs(shifted - x.channels({0, 0, 0})))));
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        double v = f(i, j, k, 0);
        double want = std::abs(f(std::min(i + 1, 2), j, k, 0) - v) + std::abs(f(i, std::min(j + 1, 2), k, 0) - v) +
                      std::abs(f(i, j, std::min(k + 1, 2), 0) - v);
        EXPECT_DOUBLE_EQ(at(*out, i, j, k), want) << i << j << k;
      }
}

class ChannelGpu : public Tessarin::Test::GlTest {};

/// Assignment through views (2, 0) and (0, 0) of a four-channel image: the other channels keep their
/// values, on the CPU and on the GPU.
TEST_F(ChannelGpu, AssignmentThroughAViewWritesOnlyViewedChannels) {
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "GPU" : "CPU");
    auto img = makeImage<float>({3, 2, 2}, 4, [](int, int, int, int c) { return 1 + c; });
    auto src = makeImage<float>({3, 2, 2}, 2, [](int x, int, int, int c) { return 10 * (c + 1) + x; });
    if (gpu) {
      ASSERT_TRUE(img->gl());
    }
    ImageLeaf target(*img), s(*src);
    auto view = target.channels({2, 0});
    EXPECT_TRUE((view = s));
    // After a GPU assignment the memory copy is out of date, which shows that the shader path did
    // the work.
    EXPECT_EQ(img->isMemCurrent(), !gpu);
    EXPECT_DOUBLE_EQ(at(*img, 2, 1, 1, 0), 22);
    EXPECT_DOUBLE_EQ(at(*img, 2, 1, 1, 1), 2);
    EXPECT_DOUBLE_EQ(at(*img, 2, 1, 1, 2), 12);
    EXPECT_DOUBLE_EQ(at(*img, 2, 1, 1, 3), 4);
    auto repeated = target.channels({0, 0});
    EXPECT_TRUE((repeated = s));
    EXPECT_DOUBLE_EQ(at(*img, 1, 0, 0, 0), 21);  // the last occurrence wins
    EXPECT_DOUBLE_EQ(at(*img, 1, 0, 0, 1), 2);
    // In place: a view reading its own image.
    auto first = target.channels({1});
    // Channel 1 becomes 2 + 4 = 6. Channel 3 is merely read, and channel 2 still holds the 10
    // written through the first view.
    EXPECT_TRUE((first += target.channels({3})));
    EXPECT_DOUBLE_EQ(at(*img, 0, 1, 1, 1), 6);
    EXPECT_DOUBLE_EQ(at(*img, 0, 1, 1, 3), 4);
    EXPECT_DOUBLE_EQ(at(*img, 0, 1, 1, 2), 10);
  }
}

TEST_F(ChannelGpu, CpuAndGpuAgree) {
  auto a = makeImage<std::uint16_t>({4, 3, 2}, 3, [](int x, int y, int z, int c) { return 1 + (x + 2 * y + z + c) % 5; });
  auto b = makeImage<std::uint16_t>({4, 3, 2}, 1, [](int x, int y, int, int) { return 2 + (x * y) % 3; });
  ImageLeaf la(*a), lb(*b);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    auto cpu = makeImage<std::uint16_t>({4, 3, 2}, 3);
    auto gpu = makeImage<std::uint16_t>({4, 3, 2}, 3);
    ASSERT_TRUE(gpu->gl());
    ImageLeaf oc(*cpu), og(*gpu);
    // The same expression object goes to both targets, so the target's location is what decides
    // the device. The inputs may have gained GPU copies in an earlier round, and the CPU target
    // must still be computed on the CPU.
    auto run = [&](auto const& e) {
      EXPECT_TRUE((oc = e));
      EXPECT_TRUE((og = e));
    };
    switch (k) {
      case 0: run(combineChannels(lb, la.head<2>() * 2.0)); break;
      case 1: run(la.channels({2, 2, 0}) + lb.streamChannels(3)); break;
      case 2: run(combineChannels(channelSum(la), channelMax(la), channelLength(la) * 10.0)); break;
      case 3: run(combineChannels(lb, 7.0, lb * 3.0)); break;
    }
    EXPECT_FALSE(cpu->hasGl());
    EXPECT_FALSE(gpu->isMemCurrent());
    // The outputs are 16-bit integers and some expressions give fractions, such as ten times a
    // length, so the two devices may differ by one step.
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(*gpu, x, y, z, c), at(*cpu, x, y, z, c), 1.0);
  }
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
