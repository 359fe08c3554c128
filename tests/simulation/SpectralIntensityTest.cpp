// Polychromatic intensity from integrated densities against a direct double-precision Beer-Lambert
// sum: the expression path on the CPU and on the GPU, the look-up table on the GPU, the cases a
// simulation without material meets (all densities zero), and the refusals.
#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

using Fill = std::function<float(int frame, int x, int y, int channel)>;

// Values are stored row by row with the channels of a pixel side by side, so the index is (y * w +
// x) * channels + c. With w = 40 and 2 channels, pixel (3, 1) channel 1 is element (40 + 3) * 2 +
// 1 = 87. `fill` also gets the frame index, so frames can differ.
std::unique_ptr<SharedImageSet> makeSet(int frames, int w, int h, int channels, Fill const& fill) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto img = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), channels);
    float* p = img->pointer();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < channels; ++c) p[(std::size_t(y) * w + x) * channels + c] = fill(f, x, y, c);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img))));
  }
  return set;
}

// Uses the frame's own width, so it also works for sets whose frames differ in size. The index has
// no channel factor: use it on one-channel float images only.
float valueAt(SharedImageSet const& set, int frame, int x, int y) {
  auto const* mem = set.get(frame)->mem()->typed<float>();
  return mem->pointer()[std::size_t(y) * set.get(frame)->descriptor().width() + x];
}

// The 120 kV tube behind 5 mm aluminium, normalised to a sum of 1.
struct Spectrum {
  // Parallel arrays: weights[k] belongs to energies[k].
  std::vector<float> energies, weights;
  Spectrum() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(Spectral::loadXRaySpectrum(1, 120, 7, energies, weights));
    // The filter has to come before the normalisation. It lowers the weights, so filtering
    // afterwards would leave a sum below 1, and the tests that expect an intensity of 1 for zero
    // density would fail.
    Spectral::applyPrefilter(energies, "Al", 5.0f, 0.0027f, weights);
    float sum = std::accumulate(weights.begin(), weights.end(), 0.0f);
    for (float& w : weights) w /= sum;
  }
};

// sum_k w_k exp(-sum_m mu_m(E_k) d_m) in double.
struct Reference {
  // Indexed mu[material][energy bin], in the order of the material names given to the constructor.
  std::vector<std::vector<float>> mu;
  // Held by reference, so the Spectrum must outlive this object.
  Spectrum const& s;
  Reference(std::vector<std::string> const& materials, Spectrum const& spectrum) : s(spectrum) {
    for (auto const& m : materials) {
      mu.emplace_back();
      EXPECT_TRUE(Spectral::loadMuRho(m, s.energies, mu.back()));
    }
  }
  // `d` holds one density per material, in constructor order, which is also the channel order of
  // the density images.
  double operator()(std::vector<double> const& d) const {
    double sum = 0;
    for (std::size_t k = 0; k < s.weights.size(); ++k) {
      double e = 0;
      for (std::size_t m = 0; m < d.size(); ++m) e -= double(mu[m][k]) * d[m];
      // The exponent is capped at 0, so a negative total attenuation adds exactly the bin's weight
      // instead of amplifying it.
      sum += double(s.weights[k]) * std::exp(std::min(e, 0.0));
    }
    return sum;
  }
};

// Water 0 .. 0.3 g/mm^2 along x, aluminium 0 .. 0.027 g/mm^2 along y.
Fill ramp(int w, int h) {
  // Dividing by w - 1 and h - 1 puts the full density on the last column and row: with w = 40, x =
  // 39 gives 0.3. Both sizes must be at least 2, since a size of 1 would give 0 / 0.
  return [w, h](int, int x, int y, int c) { return c == 0 ? 0.3f * x / float(w - 1) : 0.027f * y / float(h - 1); };
}

// A failed ASSERT leaves this helper only; the calling test carries on.
void uploadAll(SharedImageSet& set) {
  for (int i = 0; i < set.size(); ++i) ASSERT_NE(set.gl(i), nullptr);
}

// The image has 40 * 25 = 1000 pixels, few enough to stay on the expression path. The `gpu` flag
// changes nothing but where the images live before the call.
void expectRampMatches(bool gpu) {
  Spectrum s;
  std::vector<std::string> materials{"H2O", "Al"};
  Reference ref(materials, s);
  int const w = 40, h = 25;
  auto in = makeSet(1, w, h, 2, ramp(w, h));
  // A true intensity lies between 0 and 1, so a pixel left at -5 shows up as a large error.
  auto out = makeSet(1, w, h, 1, [](int, int, int, int) { return -5.0f; });
  if (gpu) uploadAll(*in), uploadAll(*out);
  ASSERT_TRUE(Spectral::intDensityToIntensity(materials, s.energies, s.weights, *in, *out));
  if (gpu) {
    EXPECT_TRUE(out->get(0)->hasGl());
  }
  // The error is relative to the expected value, so strongly attenuated pixels are held to the
  // same accuracy as bright ones.
  double worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The densities are read back from the input image, so the reference starts from the same
      // rounded floats as the code under test.
      auto const* d = in->get(0)->mem()->typed<float>()->pointer() + (std::size_t(y) * w + x) * 2;
      double expected = ref({d[0], d[1]});
      worst = std::max(worst, std::abs(valueAt(*out, 0, x, y) - expected) / expected);
    }
  EXPECT_LT(worst, 1e-5) << (gpu ? "GPU" : "CPU");
}

TEST(SpectralIntensity, ExpressionPathOnTheCpuMatchesTheBeerLambertSum) { expectRampMatches(false); }

// A suite name of its own is needed because GoogleTest does not allow TEST and TEST_F to share
// one.
class SpectralIntensityGl : public Tessarin::Test::ShaderRepositoryTest {};

TEST_F(SpectralIntensityGl, ExpressionPathOnTheGpuMatchesTheBeerLambertSum) { expectRampMatches(true); }

TEST_F(SpectralIntensityGl, LookUpTableOverAMillionPixels) {
  Spectrum s;
  std::vector<std::string> materials{"H2O", "Al"};
  Reference ref(materials, s);
  int const w = 1000, h = 501;  // two frames: 1 002 000 pixels, more than the two-material table
  // Frame 1 is frame 0 mirrored in x, so mixing up the frames would give wrong values.
  auto in = makeSet(2, w, h, 2, [w, h](int f, int x, int y, int c) { return ramp(w, h)(f, f ? w - 1 - x : x, y, c); });
  auto out = makeSet(2, w, h, 1, [](int, int, int, int) { return 0.0f; });
  ASSERT_TRUE(Spectral::intDensityToIntensity(materials, s.energies, s.weights, *in, *out));
  double worst = 0;
  // Steps of 7 and 13 cut the check to 72 rows by 77 columns per frame, since each reference value
  // sums over the whole spectrum. They stop at y = 497 and x = 988, so the far corner is checked
  // separately below.
  for (int f = 0; f < 2; ++f)
    for (int y = 0; y < h; y += 7)
      for (int x = 0; x < w; x += 13) {
        int xr = f ? w - 1 - x : x;
        double expected = ref({0.3 * xr / double(w - 1), 0.027 * y / double(h - 1)});
        worst = std::max(worst, std::abs(valueAt(*out, f, x, y) - expected));
      }
  // The limit is absolute and looser than the expression path's 1e-5, as interpolating between
  // table entries adds its own error.
  EXPECT_LT(worst, 1e-3);
  // The extremes sit on texel centres: the corners are exact up to float rounding.
  EXPECT_NEAR(valueAt(*out, 0, 0, 0), 1.0, 1e-5);
  EXPECT_NEAR(valueAt(*out, 0, w - 1, h - 1), ref({0.3, 0.027}), 1e-5);
}

// Without material (a run without CT volume and mesh) every intensity is the weight sum, 1: on the
// table path too, where both channels have no range.
TEST_F(SpectralIntensityGl, ZeroAndNegativeDensitiesGiveTheWeightSum) {
  Spectrum s;
  struct Case {
    char const* what;
    std::vector<std::string> materials;
    int frames, w, h;
    float density;
  };
  // The one-material cases with 1000 and 1001 pixels sit on either side of the switch from
  // expression to table. The negative cases must also give 1, because the exponent is capped at 0.
  Case const cases[] = {
      {"two materials, table", {"H2O", "Al"}, 2, 1000, 501, 0.0f},
      {"two materials, expression", {"H2O", "Al"}, 1, 30, 20, 0.0f},
      {"one material, table (1001 pixels)", {"H2O"}, 1, 1001, 1, 0.0f},
      {"one material, expression (1000 pixels)", {"H2O"}, 1, 1000, 1, 0.0f},
      {"three materials", {"H2O", "Al", "Cu"}, 1, 30, 20, 0.0f},
      {"negative, table", {"H2O", "Al"}, 2, 1000, 501, -0.5f},
      {"negative, expression", {"H2O"}, 1, 30, 20, -0.5f},
  };
  for (auto const& c : cases) {
    int const n = int(c.materials.size());
    float const d = c.density;
    auto in = makeSet(c.frames, c.w, c.h, n, [d](int, int, int, int) { return d; });
    auto out = makeSet(c.frames, c.w, c.h, 1, [](int, int, int, int) { return 7.0f; });
    ASSERT_TRUE(Spectral::intDensityToIntensity(c.materials, s.energies, s.weights, *in, *out)) << c.what;
    float worst = 0;
    for (int f = 0; f < c.frames; ++f) {
      auto const* p = out->get(f)->mem()->typed<float>()->pointer();
      // NaN is mapped to a huge error on purpose: std::max(worst, NaN) returns `worst`, so a NaN
      // pixel would otherwise go unnoticed.
      for (int i = 0; i < c.w * c.h; ++i) worst = std::max(worst, std::isnan(p[i]) ? 1e9f : std::abs(p[i] - 1.0f));
    }
    EXPECT_LT(worst, 1e-6) << c.what;
  }
}

TEST_F(SpectralIntensityGl, TheTablePathWritesSelectedFramesOnly) {
  Spectrum s;
  int const w = 1001, h = 1;
  auto in = makeSet(2, w, h, 1, [](int, int x, int, int) { return 0.001f * x; });
  auto out = makeSet(2, w, h, 1, [](int, int, int, int) { return 7.0f; });
  // Frame 0 is left unselected and must keep its fill value of 7, while frame 1 gets 1 at x = 0,
  // where the density is 0.
  out->setSelection(Selection({1}));
  ASSERT_TRUE(Spectral::intDensityToIntensity({"H2O"}, s.energies, s.weights, *in, *out));
  EXPECT_EQ(valueAt(*out, 0, 500, 0), 7.0f);
  EXPECT_NEAR(valueAt(*out, 1, 0, 0), 1.0f, 1e-6);
}

// The table's range covers every frame read with its own extent: frames of several sizes, the densest
// pixel outside the first frame's extent.
TEST_F(SpectralIntensityGl, TheTableRangeReadsEveryFrameWithItsOwnSize) {
  Spectrum s;
  Reference ref({"H2O"}, s);
  struct Size {
    int w, h;
  };
  // 1200 and 3000 pixels, both above the 1000 up to which one material uses the expression.
  Size const sizes[] = {{40, 30}, {60, 50}};
  auto in = std::make_unique<SharedImageSet>();
  auto out = std::make_unique<SharedImageSet>();
  for (Size const& z : sizes) {
    auto d = TypedImage<float>::create(Eigen::Vector3i(z.w, z.h, 1), 1);
    std::fill(d->pointer(), d->pointer() + z.w * z.h, 0.01f);
    auto i = TypedImage<float>::create(Eigen::Vector3i(z.w, z.h, 1), 1);
    std::fill(i->pointer(), i->pointer() + z.w * z.h, 7.0f);
    in->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(d))));
    out->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(i))));
  }
  // Pixel (55, 45), element 2755, lies beyond the 40 x 30 extent of frame 0. A range scan using
  // that extent for both frames would miss it and end the table at 0.01.
  in->get(1)->mem()->typed<float>()->pointer()[45 * 60 + 55] = 0.3f;
  // The value was written through a raw pointer, so the image has to be told that its memory side
  // changed.
  in->get(1)->setDirtyMem();
  ASSERT_TRUE(Spectral::intDensityToIntensity({"H2O"}, s.energies, s.weights, *in, *out));
  // Three probes: the dense pixel, the background of the same frame, and the last pixel of the
  // smaller frame.
  EXPECT_NEAR(valueAt(*out, 1, 55, 45), ref({0.3}), 1e-4);
  EXPECT_NEAR(valueAt(*out, 1, 0, 0), ref({0.01}), 1e-4);
  EXPECT_NEAR(valueAt(*out, 0, 39, 29), ref({0.01}), 1e-4);
}

TEST(SpectralIntensity, Refusals) {
  Spectrum s;
  auto two = makeSet(1, 4, 3, 2, [](int, int, int, int) { return 0.1f; });
  auto out = makeSet(1, 4, 3, 1, [](int, int, int, int) { return 7.0f; });
  struct Case {
    char const* what;
    std::vector<std::string> materials;
    std::vector<std::string> messages;
  };
  // The input has two channels, so naming one material triggers the channel count refusal. The
  // messages are compared as a complete list, so their number and order matter too.
  Case const cases[] = {
      {"five materials",
       {"H2O", "Al", "Cu", "W", "Pb"},
       {"Polychromatic simulation only supports up to four materials"}},
      {"missing second table",
       {"H2O", "Unobtainium"},
       {"Could not load mass attenuation of Unobtainium",
        "Could not load material properties. Polychromatic simulation failed"}},
      {"channel count", {"H2O"}, {"Polychromatic simulation failed: image 0 holds 2 channels for 1 materials"}},
  };
  for (auto const& c : cases) {
    Log::ScopedCapture capture;
    EXPECT_FALSE(Spectral::intDensityToIntensity(c.materials, s.energies, s.weights, *two, *out)) << c.what;
    std::vector<std::string> errors;
    // Records of other categories or levels are ignored, so additional warnings do not break the
    // comparison.
    for (auto const& r : capture->records())
      if (r.category == Spectral::kLogCategory && r.level == Log::Error) errors.push_back(r.message);
    EXPECT_EQ(errors, c.messages) << c.what;
    // A refused call must leave the output as it was.
    EXPECT_EQ(valueAt(*out, 0, 1, 1), 7.0f) << c.what;
  }

  // Integer intensities would round every bin: refused, as are mismatched counts.
  Log::ScopedCapture capture;
  auto bytes = std::make_unique<SharedImageSet>();
  bytes->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<std::uint8_t>::create(Eigen::Vector3i(4, 3, 1), 1))));
  EXPECT_FALSE(Spectral::intDensityToIntensity({"H2O", "Al"}, s.energies, s.weights, *two, *bytes));
  EXPECT_TRUE(capture->containsText("is not of float pixels"));
  // Two output frames against one input frame, then one weight against a whole spectrum of
  // energies.
  auto twoFrames = makeSet(2, 4, 3, 1, [](int, int, int, int) { return 7.0f; });
  EXPECT_FALSE(Spectral::intDensityToIntensity({"H2O", "Al"}, s.energies, s.weights, *two, *twoFrames));
  EXPECT_FALSE(Spectral::intDensityToIntensity({"H2O", "Al"}, s.energies, {0.5f}, *two, *out));
  EXPECT_EQ(valueAt(*twoFrames, 1, 0, 0), 7.0f);
}

TEST_F(SpectralIntensityGl, AnAllNaNTableRangeFails) {
  Spectrum s;
  // 1001 pixels select the table path, which needs a density range. NaN pixels supply none, so the
  // call must fail before it writes to the output.
  auto in = makeSet(1, 1001, 1, 1, [](int, int, int, int) { return std::nanf(""); });
  auto out = makeSet(1, 1001, 1, 1, [](int, int, int, int) { return 7.0f; });
  Log::ScopedCapture capture;
  EXPECT_FALSE(Spectral::intDensityToIntensity({"H2O"}, s.energies, s.weights, *in, *out));
  EXPECT_TRUE(capture->containsText("holds no finite value"));
  EXPECT_EQ(valueAt(*out, 0, 3, 0), 7.0f);
}

}  // namespace
