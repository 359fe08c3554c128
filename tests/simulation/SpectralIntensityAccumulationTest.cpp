// One energy bin added to intensity images of every pixel type, against the closed form
// out + w exp(min(max(-sum d_c mu_c, lowest), 0)) stored with rounding halves away from zero and saturation.
#include "simulation/spectral/IntensityAccumulation.h"

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace intensity_accumulation_test {

constexpr float kInf = std::numeric_limits<float>::infinity();

/// `frames` one-row images of `type`, all zero.
std::unique_ptr<SharedImageSet> zeros(PixelType type, int n, int frames, int channels = 1) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto mem = MemImage::create(ImageDescriptor(type, Eigen::Vector3i(n, 1, 1), channels));
    for (std::size_t k = 0; k < mem->elementCount(); ++k) mem->setElementFromDouble(k, 0.0);
    set->add(std::make_shared<SharedImage>(std::move(mem)));
  }
  return set;
}

/// One image of densities in `type` (values beyond its range saturate).
std::unique_ptr<SharedImageSet> densities(std::vector<float> const& v, int channels, PixelType type = PixelType::Float) {
  auto set = std::make_unique<SharedImageSet>();
  auto img = MemImage::create(ImageDescriptor(type, Eigen::Vector3i(int(v.size()) / channels, 1, 1), channels));
  for (std::size_t k = 0; k < v.size(); ++k) img->setElementFromDouble(k, v[k]);
  set->add(std::make_shared<SharedImage>(std::move(img)));
  return set;
}

double at(SharedImageSet const& set, int frame, int k) { return set.get(frame)->mem()->elementAsDouble(std::size_t(k)); }

struct TypeCase {
  PixelType type;
  bool integer;
  double lowest, highest;  // storable range
};

class IntensityAccumulation : public ::testing::TestWithParam<TypeCase> {};

// Densities in the output's pixel type. Pixels: zero density, negative density (adds exactly w; 0 in the
// unsigned types), density 1 with mu (adds w e^-mu), a large density (adds nothing) and, in the floating
// types, +inf with mu 0 (NaN), over two intensity images that share one density image.
TEST_P(IntensityAccumulation, AddsEachBinInThePixelTypeWithRoundingAndSaturation) {
  TypeCase const c = GetParam();
  std::vector<float> const mu{0.7f, 0.0f};
  auto d = densities({0, 0, -2, 0, 1, 0, c.integer ? 100.f : 1e6f, 0, 0, c.integer ? 0 : kInf}, 2, c.type);
  auto out = zeros(c.type, 5, 2);
  // Three bins of 0.5: an integer output rounds each bin's total (0.5 -> 1, 1.5 -> 2, 2.5 -> 3).
  for (int bin = 1; bin <= 3; ++bin) {
    ASSERT_TRUE(Spectral::accumulateIntensityBin(*out, *d, mu, 0.5f));
    for (int f = 0; f < 2; ++f) {
      double const sum = c.integer ? bin : 0.5 * bin;
      EXPECT_EQ(at(*out, f, 0), sum) << "bin " << bin;
      EXPECT_EQ(at(*out, f, 1), sum) << "negative density adds exactly w";
      double const withMu = c.integer ? std::round(at(*out, f, 2)) : 0.5 * bin * std::exp(-0.7);
      if (!c.integer) { EXPECT_NEAR(at(*out, f, 2), withMu, 2e-3 * withMu) << "bin " << bin; }
      EXPECT_EQ(at(*out, f, 3), 0.0) << "exp underflows";
      if (c.integer)
        EXPECT_EQ(at(*out, f, 4), bin) << "zero density";
      else
        EXPECT_TRUE(std::isnan(at(*out, f, 4))) << "NaN sticks";
    }
  }
  // Integer totals: 0.5 e^-0.7 = 0.248 rounds to 0, so the pixel stays at 0 through every bin.
  if (c.integer) { EXPECT_EQ(at(*out, 0, 2), 0.0); }

  // Beyond the storable range the store saturates.
  auto big = zeros(c.type, 1, 1), small = zeros(c.type, 1, 1);
  auto zero = densities({0, 0}, 2, c.type);
  ASSERT_TRUE(Spectral::accumulateIntensityBin(*big, *zero, mu, 5e9f));
  ASSERT_TRUE(Spectral::accumulateIntensityBin(*small, *zero, mu, -5e9f));
  if (c.integer) {
    EXPECT_EQ(at(*big, 0, 0), c.highest);
    EXPECT_EQ(at(*small, 0, 0), c.lowest);
  } else {
    EXPECT_NEAR(at(*big, 0, 0), 5e9, 5e9 * 1e-3);
    EXPECT_NEAR(at(*small, 0, 0), -5e9, 5e9 * 1e-3);
  }
  // A negative total in an unsigned type is 0; -2.5 rounds away from zero to -3 in a signed one.
  auto half = zeros(c.type, 1, 1);
  ASSERT_TRUE(Spectral::accumulateIntensityBin(*half, *zero, mu, -2.5f));
  EXPECT_EQ(at(*half, 0, 0), c.integer ? std::max(-3.0, c.lowest) : -2.5);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPixelType, IntensityAccumulation,
    ::testing::Values(TypeCase{PixelType::Byte, true, -128, 127}, TypeCase{PixelType::UByte, true, 0, 255},
                      TypeCase{PixelType::Short, true, -32768, 32767}, TypeCase{PixelType::UShort, true, 0, 65535},
                      TypeCase{PixelType::Int, true, -2147483648.0, 2147483647.0},
                      TypeCase{PixelType::UInt, true, 0, 4294967295.0}, TypeCase{PixelType::Float, false, 0, 0},
                      TypeCase{PixelType::Double, false, 0, 0}),
    [](auto const& info) { return std::string(pixelTypeName(info.param.type)); });

TEST(IntensityAccumulationShapes, RefusesWhatTheKernelCannotPair) {
  Log::ScopedCapture log;
  auto out = zeros(PixelType::Float, 3, 2);
  std::vector<float> const mu{1.0f};
  EXPECT_FALSE(Spectral::accumulateIntensityBin(*out, *densities({0, 0, 0, 0, 0, 0}, 2), mu, 1.f)) << "channels";
  EXPECT_FALSE(Spectral::accumulateIntensityBin(*out, *densities({0, 0}, 1), mu, 1.f)) << "size";
  EXPECT_FALSE(Spectral::accumulateIntensityBin(*out, *zeros(PixelType::Float, 3, 3), mu, 1.f)) << "image count";
  EXPECT_FALSE(Spectral::accumulateIntensityBin(*zeros(PixelType::Float, 3, 1, 2), *densities({0, 0, 0}, 1), mu, 1.f))
      << "two-channel intensities";
  EXPECT_FALSE(Spectral::accumulateIntensityBin(*out, *densities({0, 0, 0}, 1, PixelType::UShort), mu, 1.f))
      << "pixel type";
  EXPECT_EQ(at(*out, 0, 0), 0.0) << "nothing written";
  EXPECT_TRUE(log->containsText("Intensity accumulation failed"));
}

}  // namespace intensity_accumulation_test
