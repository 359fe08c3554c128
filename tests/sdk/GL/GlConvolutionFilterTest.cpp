// The host convolution filter's Fourier path against a direct convolution computed here in double: long
// one-row kernels, both border rules, both directions, several channels, rows that do not fit a power of 2;
// the CPU row filter on the same rows.
#include "GL/GlConvolutionFilter.h"

#include "GL/GlImage.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

class GlConvolutionFilterFourier : public GlTest {};

TEST_F(GlConvolutionFilterFourier, EqualsTheDirectConvolution) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    int width, taps, channels;
    bool zeroBorder, transposed;
  };
  Case const cases[] = {{300, 301, 1, true, false}, {300, 301, 1, true, true}, {97, 64, 2, false, false},
                        {97, 65, 2, false, true},   {512, 513, 1, true, false}, {50, 120, 1, true, false},
                        {97, 64, 1, false, false},  {256, 513, 1, true, false}, {256, 513, 1, true, true},
                        {100, 201, 1, true, false}, {61, 122, 1, true, true},   {61, 122, 2, false, true}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (Case const& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " wide, " << c.taps << " taps, " << c.channels << " channels"
                                      << (c.zeroBorder ? ", zero border" : ", edge border")
                                      << (c.transposed ? ", transposed" : ""));
    int const h = 3, w = c.width, C = c.channels, L = c.taps;
    auto kmem = TypedImage<float>::create(Eigen::Vector3i(L, 1, 1), 1);
    std::vector<double> k(static_cast<std::size_t>(L));
    for (int t = 0; t < L; ++t) kmem->pointer()[t] = float(k[std::size_t(t)] = u(rng) / (1 + std::abs(t - L / 2)));
    auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), C);
    for (std::size_t i = 0; i < std::size_t(w) * h * C; ++i) mem->pointer()[i] = u(rng) + 2.0f;
    GlImage kernel(*kmem), in(*mem);
    auto out = GlImage::makeCompatible(in, unsigned(PixelType::Float), false, C);
    GlConvolutionFilter filter(nullptr, c.zeroBorder);
    ASSERT_TRUE(filter.setKernel(&kernel));
    ASSERT_TRUE(filter.usesFourier());
    ASSERT_TRUE(filter.compute(in, *out, c.transposed));
    auto result = out->toMem();
    auto const* r = dynamic_cast<TypedImage<float> const*>(result.get());
    ASSERT_TRUE(r);
    // The same rows filtered on the CPU (one channel, forward direction: what filtered backprojection uses).
    bool const rows = C == 1 && !c.transposed;
    std::vector<float> cpu(mem->pointer(), mem->pointer() + std::size_t(w) * h);
    if (rows) {
      EXPECT_FALSE(filter.filterRows(cpu.data(), w, h)) << "not prepared";
      ASSERT_TRUE(filter.prepareRows(w));
      EXPECT_FALSE(filter.filterRows(cpu.data(), w + 1, h)) << "prepared for another width";
      ASSERT_TRUE(filter.filterRows(cpu.data(), w, h));
    }
    double worst = 0, scale = 0, worstRows = 0;
    int const centre = L / 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < C; ++ch) {
          double sum = 0;
          for (int t = 0; t < L; ++t) {
            int q = c.transposed ? x + (t - centre) : x - (t - centre);
            if (q < 0 || q >= w) {
              if (c.zeroBorder) continue;
              q = std::clamp(q, 0, w - 1);
            }
            sum += k[std::size_t(t)] * mem->pointer()[(std::size_t(y) * w + q) * C + ch];
          }
          double const got = r->pointer()[(std::size_t(y) * w + x) * C + ch];
          worst = std::max(worst, std::abs(got - sum));
          if (rows) worstRows = std::max(worstRows, std::abs(cpu[std::size_t(y) * w + x] - sum));
          scale = std::max(scale, std::abs(sum));
        }
    EXPECT_LE(worst, 1e-6 * scale);  // float rounding of the result, well inside 1e-5
    EXPECT_LE(worstRows, 1e-6 * scale);
  }
}

// The row plus the kernel's reach beyond it, not the full linear length (the direct-convolution cases above
// show that this is enough, also for kernels longer than the transform).
TEST(GlConvolutionFilterFourierLength, TheRowPlusTheKernelsReach) {
  for (int w : {1, 7, 64, 500, 1000, 2048, 4097}) {
    int const n = GlConvolutionFilter::fourierLength(w, w + 1);
    EXPECT_GE(n, w + (w + 1) / 2);
    EXPECT_LE(GlConvolutionFilter::fourierLength(w, 2 * w + 1), std::max(2 * w + 8, 2 * w * 9 / 8)) << w;
    EXPECT_EQ(n % 4, 0);
    int r = n / 4;
    for (int f : {2, 3, 5})
      while (r % f == 0) r /= f;
    EXPECT_EQ(r, 1) << n;
    // Not much longer than needed.
    EXPECT_LE(n, 2 * (2 * w + 8)) << w;
  }
}

}  // namespace
}  // namespace Tessarin
