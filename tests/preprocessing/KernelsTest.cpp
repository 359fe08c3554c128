// The preprocessing formulas against their worked values, for every pixel type (integer results saturate),
// and the GPU evaluation against the CPU one.
#include "ImageMath/ImageMathFixtures.h"
#include "preprocessing/PreprocessingKernels.h"
#include "support/GlContext.h"

#include "GL/GlImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::CT::Preprocessing {
namespace {

using ImageMath::ImageLeaf;
using ImageMath::SetLeaf;
using ImageMath::test::makeImage;

double const kNaN = std::numeric_limits<double>::quiet_NaN();

// A one-row frame of the given stored values.
std::shared_ptr<SharedImage> row(PixelType type, std::vector<double> const& values) {
  return makeImage(type, Eigen::Vector3i(int(values.size()), 1, 1), 1, [&](int x, int, int, int) { return values[x]; });
}

// What a pixel of `type` holds after storing v: integers round half away from zero and saturate.
double stored(PixelType type, double v) {
  double out = v;
  visitPixelType(type, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    out = double(saturateCast<T>(v));
    // Floating results are expected with single precision even in Double frames, so 0.1 becomes
    // the float nearest to 0.1. This replaces the value set by the cast above.
    if constexpr (!std::is_integral_v<T>) out = double(static_cast<T>(static_cast<float>(v)));
  });
  return out;
}

std::vector<double> values(SharedImage const& image) {
  std::vector<double> v;
  for (std::size_t i = 0; i < image.mem()->elementCount(); ++i) v.push_back(image.mem()->elementAsDouble(i));
  return v;
}

// NaN compares unequal to itself, so expected NaNs need their own check; other values must agree
// within 4 units in the last place of a double. A size mismatch leaves only this helper, and the
// calling test goes on.
void expectValues(std::vector<double> const& got, std::vector<double> const& want, std::string const& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << what << " pixel " << i;
    else EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " pixel " << i;
  }
}

// The parameter is the pixel type of the frames, so a TEST_P on this fixture runs once for each
// entry of kAllPixelTypes.
class EveryPixelType : public ::testing::TestWithParam<PixelType> {};
INSTANTIATE_TEST_SUITE_P(Types, EveryPixelType, ::testing::ValuesIn(kAllPixelTypes),
                         [](auto const& info) { return std::string(pixelTypeName(info.param)); });

TEST_P(EveryPixelType, RangeStretchMapsLowHighOntoZeroTop) {
  PixelType const type = GetParam();
  std::vector<double> const x = {5, 10, 35, 60, 110, 120};
  std::vector<double> want;
  // With low 10, high 110 and top 255, 35 gives 63.75 (64 in integer frames) and 60 gives 127.5
  // (128), while 5 and 120 are clamped to 0 and 255. A type whose maximum is below 255 saturates
  // there.
  for (double v : x) want.push_back(stored(type, 255.0 * std::clamp((v - 10.0) / 100.0, 0.0, 1.0)));
  auto in = ImageMath::test::makeSet({row(type, x)});
  auto out = ImageMath::test::makeSet({row(type, std::vector<double>(x.size(), 0.0))});
  SetLeaf target(*out);
  EXPECT_TRUE((target = rangeStretchExpr(SetLeaf(*in), 10.0, 110.0, 255.0)));
  expectValues(values(*out->img(0)), want, "separate output");
  // The in-place pass overwrites its own input, so it has to come after the pass with a separate
  // output.
  SetLeaf self(*in);
  EXPECT_TRUE((self = rangeStretchExpr(SetLeaf(*in), 10.0, 110.0, 255.0)));
  expectValues(values(*in->img(0)), want, "in place");
}

TEST_P(EveryPixelType, RangeStretchWithoutRangeIsAStepNotNaN) {
  PixelType const type = GetParam();
  auto set = ImageMath::test::makeSet({row(type, {10, 49, 50, 51, 100})});
  SetLeaf target(*set);
  EXPECT_TRUE((target = rangeStretchExpr(SetLeaf(*set), 50.0, 50.0, 100.0)));
  // With low and high both 50, a plain division would be 0 / 0 at 50. The step puts the threshold
  // itself on the upper side: 49 gives 0, 50 gives 100.
  expectValues(values(*set->img(0)), {0, 0, 100, 100, 100}, "high = low");
}

TEST(RangeStretch, NaNStaysNaNAndUnselectedFramesKeepTheirValues) {
  auto set = ImageMath::test::makeSet({row(PixelType::Float, {kNaN, 60}), row(PixelType::Float, {kNaN, 60})});
  // Only the second frame is selected, so only its 60 becomes (60 - 10) / 100 = 0.5. The first
  // frame must keep 60.
  set->setSelection(Selection(std::vector<int>{1}, 1));
  SetLeaf target(*set);
  EXPECT_TRUE((target = rangeStretchExpr(SetLeaf(*set), 10.0, 110.0, 1.0)));
  expectValues(values(*set->img(0)), {kNaN, 60}, "unselected");
  expectValues(values(*set->img(1)), {kNaN, 0.5}, "selected");
}

// a = 1024, k = mean(F) / a = 0.5: (dark, flat, raw) -> result.
struct FlatCase {
  // y is the result expected before it is stored in the pixel type; stored() then rounds it, so
  // 1.5 becomes 2 in integer frames.
  double dark, flat, x, y;
};
// The ordinary rows follow k * a * (x - dark) / (flat - dark), limited to 0 .. a, with k * a =
// 512. For dark 100 and flat 612, raw 356 gives 512 * 256 / 512 = 256, and raw 50 lies below dark
// and gives 0. For dark 100 and flat 300, raw 900 would give 2048 and is held at 1024. Where flat
// is not above dark the table expects a, whatever the raw value.
std::vector<FlatCase> const kFlatCases = {
    {100, 612, 50, 0},     {100, 612, 100, 0},    {100, 612, 101, 1},    {100, 612, 356, 256},
    {100, 612, 1000, 900}, {100, 612, 1023, 923}, {100, 300, 300, 512},  {100, 300, 900, 1024},
    {100, 300, 1500, 1024}, {0, 1024, 3, 1.5},    {0, 1024, 5, 2.5},     {200, 100, 0, 1024},
    {200, 100, 500, 1024},
    {300, 300, 500, 1024},   // dead flat pixel (F = D): held at a, not NaN
    {0, 4096, 1024, 1024},   // raw at a with a corrected value below it: a, not 2a
};

TEST_P(EveryPixelType, FlatFieldWorkedValues) {
  PixelType const type = GetParam();
  if (pixelTypeSize(type) == 1) GTEST_SKIP() << "8-bit frames cannot hold the raw values of the table";
  int const n = int(kFlatCases.size());
  std::vector<double> x, want;
  for (auto const& c : kFlatCases) {
    x.push_back(c.x);
    want.push_back(stored(type, c.y));
  }
  // Pixel i takes its dark, flat and raw value from table row i, so one frame of n pixels covers
  // the whole table. Dark and flat stay float for each frame type.
  auto dark = makeImage<float>(Eigen::Vector3i(n, 1, 1), 1, [](int i, int, int, int) { return kFlatCases[i].dark; });
  auto flat = makeImage<float>(Eigen::Vector3i(n, 1, 1), 1, [](int i, int, int, int) { return kFlatCases[i].flat; });
  auto in = ImageMath::test::makeSet({row(type, x)});
  auto out = ImageMath::test::makeSet({row(type, std::vector<double>(n, 0.0))});
  SetLeaf target(*out);
  EXPECT_TRUE((target = flatFieldExpr(SetLeaf(*in), FloatImageLeaf(*dark), FloatImageLeaf(*flat), 1024.0, 0.5)));
  expectValues(values(*out->img(0)), want, std::string(pixelTypeName(type)));
}

TEST(FlatField, NaNInputStaysNaN) {
  auto dark = makeImage<float>(Eigen::Vector3i(2, 1, 1), 1, [](int, int, int, int) { return 0.0; });
  auto flat = makeImage<float>(Eigen::Vector3i(2, 1, 1), 1, [](int, int, int, int) { return 1.0; });
  auto set = ImageMath::test::makeSet({row(PixelType::Double, {kNaN, 0.25})});
  SetLeaf target(*set);
  // Dark 0, flat 1, a = 1 and k = 1 make the correction an identity, so 0.25 must come back
  // unchanged and NaN must not be turned into a limit by the clamping.
  EXPECT_TRUE((target = flatFieldExpr(SetLeaf(*set), FloatImageLeaf(*dark), FloatImageLeaf(*flat), 1.0, 1.0)));
  expectValues(values(*set->img(0)), {kNaN, 0.25}, "double");
}

TEST_P(EveryPixelType, MaskedFillKeepsInsideAndFillsOutside) {
  PixelType const type = GetParam();
  auto frame = row(type, {7, 7, 7, 7});
  auto mask = makeImage<std::uint8_t>(Eigen::Vector3i(4, 1, 1), 1, [](int x, int, int, int) {
    return std::array<double, 4>{1, 0, 2, 255}[x];
  });
  ImageLeaf target(*frame);
  EXPECT_TRUE((target = maskedFillExpr(ImageLeaf(*frame), MaskImageLeaf(*mask), 100.0)));
  // Any nonzero mask value means inside, not just 1 or 255; only the pixel with mask 0 takes the
  // fill value.
  expectValues(values(*frame), {7, 100, 7, 7}, "mask values 1, 0, 2, 255");
}

TEST(LogConversion, WorkedValuesOfAnEightBitFrame) {
  std::vector<double> const x = {0, 1, 2, 16, 128, 254, 255};
  struct Case {
    double minVal, airVal;
    std::vector<double> y;
  };
  for (Case const& c : {Case{0, 255, {255, 255, 223, 127, 32, 0, 0}}, Case{10, 200, {255, 249, 243, 188, 55, 0, 0}}}) {
    // The pixel is first mapped to v = x * (F - m) / F + m, and the result is (F / L) * -ln(v /
    // F), with the top F wherever v <= t. L is the logarithm at t, so the curve meets F there. For
    // minVal 10 and airVal 200, m = t = 12.75 and L = ln 20; x = 16 gives v = 27.95 and 85.12 *
    // 2.211 = 188. The floor of 1 keeps L finite when minVal is 0.
    double const F = 255, m = c.minVal * F / c.airVal, t = std::max(1.0, m), L = -std::log(t / F);
    auto set = ImageMath::test::makeSet({row(PixelType::UByte, x)});
    SetLeaf target(*set);
    EXPECT_TRUE((target = logConversionExpr(SetLeaf(*set), (F - m) / F, m, t, F, L)));
    expectValues(values(*set->img(0)), c.y, "minVal " + std::to_string(c.minVal));
  }
}

TEST_P(EveryPixelType, LogConversionMatchesTheLineIntegral) {
  PixelType const type = GetParam();
  double F = 1.0;
  visitPixelType(type, [&](auto tag) {
    // F is the full scale of the type: the largest value for integers, 1.0 for floating types.
    if constexpr (std::is_integral_v<typename decltype(tag)::Type>) F = pixelMax<typename decltype(tag)::Type>();
  });
  bool const integer = isIntegerPixelType(type);
  double const eps = integer ? 1.0 : 1.1754943508222875e-38;
  std::vector<double> x;
  for (double f : {0.0, 0.001, 0.02, 0.3, 0.5, 0.77, 1.0}) x.push_back(integer ? std::round(f * F) : f * F);
  double const L = -std::log(eps / F);
  auto set = ImageMath::test::makeSet({row(type, x)});
  std::vector<double> want;
  // The expectation starts from the values read back from the frame, because storing may already
  // have changed them. They are narrowed to float as well, which matters for large 32-bit
  // integers. In a UShort frame 0.5 is stored as 32768 and gives 65535 * 0.69313 / 11.09034 = 4096
  // after rounding.
  for (double v : values(*set->img(0))) {
    double vf = double(float(v));
    want.push_back(stored(type, vf <= eps ? F : (F / L) * -std::log(vf / F)));
  }
  SetLeaf target(*set);
  EXPECT_TRUE((target = logConversionExpr(SetLeaf(*set), 1.0, 0.0, eps, F, L)));
  auto got = values(*set->img(0));
  ASSERT_EQ(got.size(), want.size());
  // Integer frames must match exactly after rounding; floating frames may differ by a thousandth
  // of the full scale.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], integer ? 0.0 : 1e-3 * F) << i;
}

TEST(LogConversion, GuardedPixelsGiveTheTopEvenWhereTheLogarithmIsUndefined) {
  auto set = ImageMath::test::makeSet({row(PixelType::Float, {-2.0, 0.0, kNaN, 0.5})});
  double const t = 1.1754943508222875e-38, L = -std::log(t);
  SetLeaf target(*set);
  // The logarithm of -2 is undefined and that of 0 is infinite, so the guard at t has to decide
  // these pixels, not the result of the logarithm. NaN is not caught by the guard and stays NaN.
  EXPECT_TRUE((target = logConversionExpr(SetLeaf(*set), 1.0, 0.0, t, 1.0, L)));
  auto got = values(*set->img(0));
  EXPECT_EQ(got[0], 1.0);
  EXPECT_EQ(got[1], 1.0);
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_NEAR(got[3], std::log(2.0) / L, 1e-7);
}

TEST(Scaling, ScalesInPlaceAndSaturates) {
  struct Case {
    PixelType type;
    std::vector<double> x;
    double factor;
    std::vector<double> y;
  };
  // Halves round away from zero: 1.5 gives 2, 2.5 gives 3 and -1.5 gives -2. Results outside the
  // type are held at its limits, so 400 becomes 255 in UByte and negative products become 0 in
  // UInt. Float keeps -1.5.
  for (Case const& c : {Case{PixelType::UByte, {3, 5, 200}, 0.5, {2, 3, 100}}, Case{PixelType::UByte, {200}, 2.0, {255}},
                        Case{PixelType::Short, {-3, 3}, 0.5, {-2, 2}}, Case{PixelType::UInt, {7, 4000000000.0}, -1.0, {0, 0}},
                        Case{PixelType::Float, {-3}, 0.5, {-1.5}}}) {
    auto frame = row(c.type, c.x);
    ImageLeaf leaf(*frame);
    EXPECT_TRUE((leaf *= c.factor));
    expectValues(values(*frame), c.y, std::string(pixelTypeName(c.type)));
  }
  auto rgb = makeImage<std::uint16_t>(Eigen::Vector3i(2, 2, 1), 3, [](int x, int y, int, int c) { return 10.0 * c + x + 2 * y; });
  Eigen::VectorXd mean = ImageLeaf(*rgb).mean();
  ASSERT_EQ(mean.size(), 3);
  // The mean is taken per channel: x + 2 * y averages 1.5 over the 2 x 2 pixels, and channel 2
  // adds 20.
  EXPECT_DOUBLE_EQ(mean[0], 1.5);
  EXPECT_DOUBLE_EQ(mean[2], 21.5);
}

// The same formulas on GPU frames (uint16 and float) agree with the CPU within single precision.
class KernelsGpu : public Tessarin::Test::GlTest {};

// gl() is called for its effect on the image; the returned object is not needed.
std::shared_ptr<SharedImage> onGpu(std::shared_ptr<SharedImage> image) {
  image->gl();
  return image;
}

TEST_F(KernelsGpu, AgreesWithTheCpu) {
  TESSARIN_REQUIRE_GL();
  for (PixelType type : {PixelType::UShort, PixelType::Float}) {
    double const top = type == PixelType::UShort ? 65535.0 : 1.0;
    // The pattern runs from 0.02 to about 0.906 of the top. Dark is at most 0.03 and flat at least
    // 0.8 of it, so no pixel has flat at or below dark.
    auto fill = [&](int x, int y, int, int) { return top * (0.02 + 0.9 * ((x * 7 + y * 13) % 64) / 64.0); };
    Eigen::Vector3i const size(64, 48, 1);
    auto dark = makeImage<float>(size, 1, [&](int x, int, int, int) { return top * 0.01 * (1 + x % 3); });
    auto flat = makeImage<float>(size, 1, [&](int, int y, int, int) { return top * (0.8 + 0.001 * y); });
    auto run = [&](bool gpu) {
      auto in = ImageMath::test::makeSet({makeImage(type, size, 1, fill)});
      auto out = ImageMath::test::makeSet({makeImage(type, size, 1)});
      if (gpu) {
        onGpu(out->getShared(0));
        dark->gl();
        flat->gl();
      }
      SetLeaf target(*out);
      EXPECT_TRUE((target = flatFieldExpr(SetLeaf(*in), FloatImageLeaf(*dark), FloatImageLeaf(*flat), 0.95 * top, 0.8 / 0.95)));
      // This step and the next read the frame that the step before wrote, so the order matters and
      // differences between CPU and GPU can add up over the three formulas.
      EXPECT_TRUE((target = rangeStretchExpr(SetLeaf(*out), 0.05 * top, 0.95 * top, top)));
      // ln 20 is -ln(0.05), which matches the guard at 0.05 of the top.
      EXPECT_TRUE((target = logConversionExpr(SetLeaf(*out), 0.9, 0.05 * top, 0.05 * top, top, std::log(20.0))));
      if (gpu) {
        // If the memory copy were still current, the CPU would have done the work and the
        // comparison would test it against itself. This is asked before values() reads the pixels
        // through mem().
        EXPECT_FALSE(out->img(0)->isMemCurrent()) << "the GPU did not take the frame";
      }
      return values(*out->img(0));
    };
    // The CPU run has to come first: dark and flat are shared by both runs, and the GPU run calls
    // gl() on them. The two initialisers are evaluated from left to right.
    auto cpu = run(false), gpu = run(true);
    ASSERT_EQ(cpu.size(), gpu.size());
    double worst = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::fabs(cpu[i] - gpu[i]));
    // Two grey levels are allowed for UShort, where each of the three steps rounds to an integer,
    // and 2e-5 of the full scale for Float.
    EXPECT_LE(worst, type == PixelType::UShort ? 2.0 : 2e-5) << pixelTypeName(type);
  }
}

}  // namespace
}  // namespace Tessarin::CT::Preprocessing
