// The per-pixel steps of a spectral run against their formulas, with the values that break naive forms:
// NaN and infinite path lengths, zero and negative intensities.
#include "simulation/spectral/SpectralKernels.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "GL/GL.h"
#include "support/GlContext.h"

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

// `v` describes one frame with interleaved channels, and each frame gets a copy of it. Six values
// with 2 channels make an image 3 pixels wide, so the length must be a multiple of `channels`.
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

// Returns the elements of one frame with channels interleaved, as row() takes them. The data is
// cast without a check, so use it on float images only.
std::vector<float> values(SharedImageSet const& set, int frame = 0) {
  auto const* m = set.get(frame)->mem();
  auto const* p = static_cast<float const*>(m->data());
  return std::vector<float>(p, p + m->elementCount());
}

}  // namespace

TEST(SpectralKernels, ClampAndLogConversion) {
  auto set = row({0.0f, -3.0f, -kInf, 1e-20f, 0.5f, kInf, 1.0f});
  // The lower bound keeps the logarithm that follows finite: zero would give +inf and a negative
  // value NaN. The upper bound turns +inf into FLT_MAX, whose negative log is about -88.7.
  EXPECT_TRUE(Spectral::clampValues(*set, 1e-12f, FLT_MAX));
  EXPECT_EQ(values(*set), (std::vector<float>{1e-12f, 1e-12f, 1e-12f, 1e-12f, 0.5f, FLT_MAX, 1.0f}));
  EXPECT_TRUE(Spectral::negativeLog(*set));
  auto const v = values(*set);
  for (float x : v) EXPECT_TRUE(std::isfinite(x));
  // -ln(1e-12) = 12 * ln(10) = 27.631, the largest result a clamped pixel can give.
  EXPECT_NEAR(v[0], 27.631021, 1e-5);
  EXPECT_NEAR(v[4], std::log(2.0), 1e-7);
  EXPECT_EQ(v[6], 0.0f);

  // Without the clamp a zero intensity becomes +inf, and the call still reports success.
  auto zero = row({0.0f});
  EXPECT_TRUE(Spectral::negativeLog(*zero));
  EXPECT_EQ(values(*zero)[0], kInf);
}

TEST(SpectralKernels, ResetClearsNaNAndInfinitePathLengths) {
  // These values survive a reset done by arithmetic, since NaN * 0 and inf * 0 are both NaN. The
  // zeros have to be assigned.
  auto scratch = row({kNaN, kInf, -kInf, 4.0f}, 1, 2);
  EXPECT_TRUE(Spectral::fillZero(*scratch));
  for (int f = 0; f < 2; ++f) EXPECT_EQ(values(*scratch, f), (std::vector<float>(4, 0.0f)));
}

TEST(SpectralKernels, PathLengthsAddIntoBothBasisChannels) {
  auto basis = row({1.0f, 2.0f, 0.0f, 0.0f, -1.0f, 5.0f}, 2, 2);
  auto paths = row({10.0f, 0.0f, 3.0f}, 1, 2);
  ASSERT_TRUE(Spectral::accumulatePathLengths(*basis, *paths, Eigen::Vector2f(0.5f, -0.25f)));
  ASSERT_TRUE(Spectral::accumulatePathLengths(*basis, *paths, Eigen::Vector2f(0.5f, 0.0f)));
  // Pixel 0: channel 0 is 1 + 0.5 * 10 + 0.5 * 10 = 11, channel 1 is 2 - 0.25 * 10 + 0 = -0.5.
  // Pixel 2: -1 + 1.5 + 1.5 = 2 and 5 - 0.75 = 4.25. These numbers are exact in binary, so they
  // can be compared for equality.
  for (int f = 0; f < 2; ++f)
    EXPECT_EQ(values(*basis, f), (std::vector<float>{11.0f, -0.5f, 0.0f, 0.0f, 2.0f, 4.25f}));

  struct Case {
    char const* what;
    std::unique_ptr<SharedImageSet> basis, paths;
  };
  // Each case breaks one pairing rule: the basis needs two channels, the widths must agree (2
  // against 3 pixels), and 3 path frames cannot serve 2 basis frames.
  Case cases[] = {{"one basis channel", row({0, 0, 0}), row({1, 1, 1})},
                  {"other width", row({0, 0, 0, 0}, 2), row({1, 1, 1})},
                  {"other frame count", row({0, 0, 0, 0, 0, 0}, 2, 2), row({1, 1, 1}, 1, 3)}};
  for (auto& c : cases) {
    auto const before = values(*c.basis);
    EXPECT_FALSE(Spectral::accumulatePathLengths(*c.basis, *c.paths, Eigen::Vector2f(1, 1))) << c.what;
    // A refusal must come before the first write, so the basis is compared with its state from
    // before the call.
    EXPECT_EQ(values(*c.basis), before) << c.what;
  }
}

namespace spectral_kernels_typed_test {

// Same layout as row(), but for a chosen pixel type, with values set through the image's
// conversion from double.
std::unique_ptr<SharedImageSet> typed(PixelType type, std::vector<double> const& v, int channels, int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto mem = MemImage::create(ImageDescriptor(type, Eigen::Vector3i(int(v.size()) / channels, 1, 1), channels));
    for (std::size_t k = 0; k < v.size(); ++k) mem->setElementFromDouble(k, v[k]);
    set->add(std::make_shared<SharedImage>(std::move(mem)));
  }
  return set;
}

struct StoreCase {
  PixelType type;
  // The path length is 1 and channel 0 starts at 0, so the scale is also the unrounded result.
  double scale;     // channel 0 += scale x 1
  double expected;  // as stored: rounded halves away from zero, saturated
};

// The accumulation into integer frames stores by the conversion table: halves away from zero, out-of-range
// values saturate; channel 1 (scale 0) keeps its value. One path frame serves both basis frames.
TEST(SpectralKernelsTyped, AccumulationStoresRoundedAndSaturatedInEveryPixelType) {
  // 127.5 in Byte and 255.5 in UByte need both rules at once: they round to 128 and 256, which are
  // out of range, and saturate to 127 and 255. The floating types keep the fraction.
  StoreCase const cases[] = {
      {PixelType::Byte, 2.5, 3},          {PixelType::Byte, -2.5, -3},       {PixelType::Byte, 127.5, 127},
      {PixelType::Byte, -300, -128},      {PixelType::UByte, 1.5, 2},        {PixelType::UByte, -1, 0},
      {PixelType::UByte, 255.5, 255},     {PixelType::Short, 40000, 32767},  {PixelType::Short, -2.5, -3},
      {PixelType::UShort, -1, 0},         {PixelType::UShort, 70000, 65535}, {PixelType::Int, -2.5, -3},
      {PixelType::Int, 5e9, 2147483647},  {PixelType::UInt, -3.7, 0},        {PixelType::UInt, 5e9, 4294967295.0},
      {PixelType::Float, 2.5, 2.5},       {PixelType::Double, -2.5, -2.5},
  };
  for (auto const& c : cases) {
    auto basis = typed(c.type, {0, 7}, 2, 2);
    auto paths = typed(c.type, {1}, 1);
    ASSERT_TRUE(Spectral::accumulatePathLengths(*basis, *paths, Eigen::Vector2f(float(c.scale), 0.f)))
        << pixelTypeName(c.type);
    for (int f = 0; f < 2; ++f) {
      EXPECT_EQ(basis->get(f)->mem()->elementAsDouble(0), c.expected) << pixelTypeName(c.type) << " " << c.scale;
      EXPECT_EQ(basis->get(f)->mem()->elementAsDouble(1), 7.0) << pixelTypeName(c.type);
    }
  }
  // Mixed pixel types cannot be paired.
  auto basis = typed(PixelType::UShort, {0, 0}, 2);
  EXPECT_FALSE(Spectral::accumulatePathLengths(*basis, *typed(PixelType::Float, {1}, 1), Eigen::Vector2f(1, 1)));
}

class SpectralKernelsGpu : public Tessarin::Test::GlTest {};

// Frames with a GPU copy take the GPU route: the viewed channel alone changes (the other bit for bit), the same
// values as the CPU route, and the caller's colour write mask is back afterwards.
TEST_F(SpectralKernelsGpu, AccumulationOnTheGpuEqualsTheCpuAndWritesItsChannelOnly) {
  TESSARIN_REQUIRE_GL();
  // 0.1 and 1/3 have no exact float form, so channel 0 would reveal a value that was recomputed
  // rather than left alone. Channel 1 holds 1/3, 7.25 and 3e5.
  std::vector<double> const start{0.1, 1.0 / 3.0, -2.0, 7.25, 1e-7, 3e5};
  auto cpu = typed(PixelType::Float, start, 2, 2), gpu = typed(PixelType::Float, start, 2, 2);
  auto paths = typed(PixelType::Float, {0.7, -1.3, 11.0}, 1);
  // Asking for the GL texture gives this set its GPU copy. The `cpu` set is never asked, so it
  // stays on the CPU route.
  for (int f = 0; f < 2; ++f) ASSERT_TRUE(gpu->gl(f));
  GLboolean before[4];
  // Green, where channel 1 is stored, is masked off beforehand. The GPU route therefore has to set
  // a mask of its own to write the channel, and put this one back afterwards.
  glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
  ASSERT_TRUE(Spectral::accumulatePathLengths(*cpu, *paths, Eigen::Vector2f(0.f, 0.37f)));
  ASSERT_TRUE(Spectral::accumulatePathLengths(*gpu, *paths, Eigen::Vector2f(0.f, 0.37f)));
  glGetBooleanv(GL_COLOR_WRITEMASK, before);
  EXPECT_EQ(before[1], GL_FALSE) << "the colour write mask is restored";
  // Back to OpenGL's default mask, so that later drawing in this context is not affected. It has
  // to follow the query above, which reads the mask the kernel left behind.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  for (int f = 0; f < 2; ++f) {
    auto const* c = static_cast<float const*>(cpu->get(f)->mem()->data());
    auto const* g = static_cast<float const*>(gpu->get(f)->mem()->data());
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(g[2 * p], float(start[std::size_t(2 * p)])) << "channel 0 unchanged";
      EXPECT_EQ(c[2 * p], float(start[std::size_t(2 * p)]));
      // The tolerance is absolute for small values and relative for large ones: for 3e5 + 0.37 *
      // 11 = 300004.07 it is about 0.3, for 1/3 + 0.37 * 0.7 = 0.592 about 1.6e-6.
      EXPECT_NEAR(g[2 * p + 1], c[2 * p + 1], 1e-6 * (1 + std::abs(c[2 * p + 1])));
    }
  }
}

}  // namespace spectral_kernels_typed_test
