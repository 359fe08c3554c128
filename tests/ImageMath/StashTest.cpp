// Stash node: the expensive side is evaluated once per pixel (also with many OpenMP threads, more than
// the cache was sized for), copies and conversions get caches of their own, and normalisation works.
#include "ImageMathFixtures.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cmath>

namespace Tessarin::ImageMath::test {
namespace {

/// A three-channel value of the position that counts how often it is evaluated.
class CountingLeaf : public ExprBaseTpl<CountingLeaf>, public ExprInterface, public internal::PlainLeafGl {
public:
  static constexpr Level kLevel = Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = true;

  CountingLeaf(Eigen::Vector3i size, std::atomic<long>* count) : m_size(size), m_count(count) {}

  ImageDescriptor imgDesc() const override { return ImageDescriptor(PixelType::Double, m_size, 3); }
  int numImgs() const override { return 0; }
  DeviceStrategy deviceStrategy() const override { return CpuOnly; }
  PixelType valuePixelType() const { return PixelType::Double; }
  CountingLeaf convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  CountingLeaf convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  CountingLeaf substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&&) const {}
  // p[3] is the channel: the pixel at (0, 0, 0) holds (1, 2, -1). Channel 0 is at least 1 for x >=
  // 0, so the length that normalisation divides by is never zero.
  double eval(std::uint64_t, Position const& p) const {
    ++*m_count;
    return p[3] == 0 ? p[0] + 1.0 : p[3] == 1 ? p[1] + 2.0 : p[2] - 1.0;
  }

  std::string evalString(bool) const override { return ""; }

private:
  Eigen::Vector3i m_size;
  // Not owned, and shared by every copy of the leaf, so evaluations inside a node that holds a
  // copy still reach the test's counter. The counter must outlive those nodes, and is atomic
  // because several threads may evaluate at once.
  std::atomic<long>* m_count;
};

auto normalised(CountingLeaf const& leaf) {
  // Three channels, matching the leaf that the variable stands for.
  StashVariable<double> v(3);
  // Each output channel reads v once in the numerator and twice per channel in the sum, 7 reads or
  // 21 per pixel. Without the stash, each of them would evaluate the leaf.
  return stash(leaf, v / sqrt(channelSum(v * v)));
}

TEST(Stash, NormalisationReadsEachInputElementOncePerPixel) {
  // 2 slices run serially, 12 slices in an OpenMP loop.
  for (int slices : {2, 12}) {
    SCOPED_TRACE(slices);
    Eigen::Vector3i const size(5, 4, slices);
    std::atomic<long> count{0};
    auto out = makeImage<float>(size, 3);
    ImageLeaf o(*out);
    EXPECT_TRUE((o = normalised(CountingLeaf(size, &count))));
    // One evaluation per pixel and channel: 5 * 4 * 2 * 3 = 120 for two slices, 720 for twelve.
    EXPECT_EQ(count.load(), long(size.prod()) * 3);
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          Eigen::Vector3d e(x + 1.0, y + 2.0, z - 1.0);
          e.normalize();
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(*out, x, y, z, c), e[c], 1e-6);
        }
  }
}

TEST(Stash, CopiesAndConversionsBindTheirOwnCache) {
  std::atomic<long> count{0};
  auto node = normalised(CountingLeaf({2, 2, 1}, &count));
  auto copy = node;
  auto converted = node.convertToMemImgExpr<float>();
  EXPECT_NE(&copy.cache(), &node.cache());
  EXPECT_NE(&converted.cache(), &node.cache());
  // The cheap side's variables read their own node's cache.
  auto variableCache = [](auto const& n) {
    internal::StashCache const* found = nullptr;
    n.cheapExpression().forEachLeaf([&](auto const& leaf) {
      // Leaves without a stashCache() are skipped. If none has one, the result stays null and the
      // comparisons below fail.
      if constexpr (requires { leaf.stashCache(); }) found = leaf.stashCache();
    });
    return found;
  };
  EXPECT_EQ(variableCache(node), &node.cache());
  EXPECT_EQ(variableCache(copy), &copy.cache());
  EXPECT_EQ(variableCache(converted), &converted.cache());
}

TEST(Stash, ThreadsBeyondTheCacheSizeStillGetTheirOwnEntry) {
  // Four times the larger of the two OpenMP counts, so 8 gives a team of 32.
  int const threads = 4 * std::max(omp_get_max_threads(), omp_get_num_procs());
  Eigen::Vector3i const size(threads, 3, 1);
  std::atomic<long> count{0};
  auto node = normalised(CountingLeaf(size, &count));
  std::vector<double> result(std::size_t(threads) * 3 * 3, 0.0);
#pragma omp parallel num_threads(threads)
  {
    // Each thread fills the column of its own number, so no two write the same element. A column
    // without a thread would stay 0 and fail the check below, where channel 0 is positive.
    int const x = omp_get_thread_num();
    for (int y = 0; y < 3; ++y)
      for (int c = 0; c < 3; ++c) result[(std::size_t(y) * threads + x) * 3 + c] = node.eval(0, Position(x, y, 0, c));
  }
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < threads; ++x) {
      Eigen::Vector3d e = Eigen::Vector3d(x + 1.0, y + 2.0, -1.0).normalized();
      // The tolerance is tighter than for the image test because these results stay in double and
      // never pass through a float image.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR((result[(std::size_t(y) * threads + x) * 3 + c]), e[c], 1e-12);
    }
}

TEST(Stash, ValueTypeConversionAndDescriptor) {
  // Channel 0 holds 300.7, 100.7 and -99.3 for x = 0, 1, 2; channel 1 is -0.5 throughout.
  auto img = makeImage<float>({3, 1, 1}, 2, [](int x, int, int, int c) { return c == 0 ? 300.7 - 200 * x : -0.5; });
  StashVariable<std::uint8_t> v(2);
  // The cheap side is the bare variable, so the output shows the stashed 8-bit values directly.
  auto node = internal::StashTpl<ImageLeaf, StashVariable<std::uint8_t>, std::uint8_t>(ImageLeaf(*img), v);
  ImageDescriptor d = node.imgDesc();
  EXPECT_EQ(d.size(), Eigen::Vector3i(3, 1, 1));
  EXPECT_EQ(d.channels(), 2);
  auto out = makeImage<float>({3, 1, 1}, 2);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = node));
  // Truncated toward zero and saturated to 0..255.
  EXPECT_EQ(at(*out, 0, 0, 0, 0), 255);
  // 100.7 loses its fraction although the output image is float; rounding would give 101.
  EXPECT_EQ(at(*out, 1, 0, 0, 0), 100);
  EXPECT_EQ(at(*out, 2, 0, 0, 0), 0);
  EXPECT_EQ(at(*out, 2, 0, 0, 1), 0);
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
