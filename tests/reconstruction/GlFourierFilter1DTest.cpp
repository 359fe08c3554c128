// The GPU ramp filter against its tap table and a CPU reference convolution.
#include "reconstruction/GlFourierFilter1D.h"

#include "FDKTestSupport.h"
#include "Core/Properties.h"
#include "GL/GlImage.h"
#include "Lib/DataList.h"
#include "reconstruction/weights/ProjectionGeometry.h"
#include "reconstruction/weights/WeightFormulas.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tessarin;
using namespace Tessarin::CT;
using Tessarin::CT::Test::ScanSpec;

namespace {

using std::numbers::pi;

// Reads the tap at signed offset j from the centre. With 17 taps the centre is index 8, so j runs
// from -8 to 8. A negative j wraps when converted to the unsigned index type, and the sum wraps
// back to the right index.
float tap(std::vector<float> const& taps, int j) { return taps[taps.size() / 2 + j]; }

// Row-wise convolution with zero padding, the reference of the shader.
std::vector<double> convolveRows(std::vector<double> const& img, int w, int h, std::vector<float> const& taps,
                                 double scaling) {
  // Integer division gives the centre index of an odd table, so 17 taps give offsets -8 to 8. An
  // even table would be read one element past its end.
  int const half = int(taps.size()) / 2;
  std::vector<double> out(img.size(), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int j = -half; j <= half; ++j) {
        int const xi = x - j;
        // Samples beyond the row ends count as zero, so columns near the ends are summed from a
        // truncated kernel.
        if (xi >= 0 && xi < w) s += taps[j + half] * img[y * w + xi];
      }
      out[y * w + x] = scaling * s;
    }
  return out;
}

// Copies a frame into doubles in row order, the layout convolveRows expects. The frame must hold
// float pixels, as the cast gives null for any other type.
std::vector<double> frameValues(SharedImageSet const& set, int f) {
  auto* mem = set.get(f)->mem();
  auto const* t = dynamic_cast<TypedImage<float> const*>(mem);
  std::vector<double> v(mem->descriptor().width() * mem->descriptor().height());
  for (size_t i = 0; i < v.size(); ++i) v[i] = t->pointer()[i];
  return v;
}

class GlFourierFilter1DGl : public Tessarin::Test::GlTest {
protected:
  // Being a fixture member, it is built before a test body runs and outlives the filters created
  // there.
  Tessarin::CT::Test::ShaderRepository m_shaders;

  // Filters frame `f` through the per-image form and reads it back.
  std::vector<double> filterFrame(GlFourierFilter1D& filter, SharedImageSet& set, int f) {
    // The input has to be the set's own image, because compute refuses one that is no frame of the
    // filter's set.
    GlImage* in = set.get(f)->gl();
    auto out = GlImage::makeCompatible(*in, unsigned(PixelType::Float), false, 1);
    filter.compute(*in, *out);
    // Checked here so that callers need not check it again; a failure is recorded, but the
    // read-back still runs.
    EXPECT_EQ(filter.status(), 0);
    auto mem = out->toMem();
    auto const* t = dynamic_cast<TypedImage<float> const*>(mem.get());
    std::vector<double> v(mem->descriptor().width() * mem->descriptor().height());
    for (size_t i = 0; i < v.size(); ++i) v[i] = t->pointer()[i];
    return v;
  }
};

// Ram-Lak has 1/4 at the centre, -1/(pi^2 j^2) at odd offsets and 0 at even ones, so offset 1
// gives -0.101321. Shepp-Logan follows -2/(pi^2 (4j^2 - 1)), which gives 0.202642 at 0 and
// -0.067547 at 1.
TEST(GlFourierFilter1DTaps, TableOfTheKernels) {
  auto ramLak = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 16, 1.0, 0.54, false);
  EXPECT_NEAR(tap(ramLak, 0), 0.25, 1e-6);
  EXPECT_NEAR(tap(ramLak, 1), -0.101321, 1e-6);
  EXPECT_NEAR(tap(ramLak, -1), -0.101321, 1e-6);
  EXPECT_EQ(tap(ramLak, 2), 0.0f);
  EXPECT_EQ(tap(ramLak, -4), 0.0f);
  auto shepp = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 16, 1.0, 0.54, false);
  EXPECT_NEAR(tap(shepp, 0), 0.202642, 1e-6);
  EXPECT_NEAR(tap(shepp, 1), -0.067547, 1e-6);
  // Spacing enters as 1 / tau^2.
  auto shepp2 = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 16, 2.0, 0.54, false);
  EXPECT_NEAR(tap(shepp2, 0), 0.202642 / 4, 1e-6);
  for (int mode = 0; mode < 4; ++mode) {
    auto taps = GlFourierFilter1D::kernelTaps(mode, 33, 1.0, 0.54, false);
    // An odd size is kept, so 33 taps reach 16 to either side and this loop covers the whole
    // table. Symmetry is expected to be exact, not just within a tolerance.
    for (int j = 1; j <= 16; ++j) EXPECT_EQ(tap(taps, j), tap(taps, -j)) << "mode " << mode << " j " << j;
    for (float t : taps) EXPECT_TRUE(std::isfinite(t)) << mode;
  }
}

// An even size grows by one so that the table has a centre tap: 512 becomes 513, while 511 stays.
TEST(GlFourierFilter1DTaps, SizeAndNormalisation) {
  EXPECT_EQ(GlFourierFilter1D::kernelTaps(1, 512, 1.0, 0.54, false).size(), 513u);
  EXPECT_EQ(GlFourierFilter1D::kernelTaps(1, 511, 1.0, 0.54, false).size(), 511u);
  auto taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::Hamming, 64, 1.0, 0.54, false);
  auto norm = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::Hamming, 64, 1.0, 0.54, true);
  float sum = 0;
  for (float t : taps) sum += t;
  ASSERT_NE(sum, 0.0f);
  // The taps of a ramp nearly cancel, so their sum is small and dividing by it enlarges them. The
  // tolerance is therefore relative, with a small absolute part for taps at or near zero.
  for (size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(norm[i], taps[i] / sum, 1e-6f * std::abs(taps[i] / sum) + 1e-9);
}

TEST(GlFourierFilter1DConfig, ParkerRequired) {
  // Angles are in degrees. A half fan of 10 puts 180 plus the full fan at 200, so a range of 210
  // needs the weights and 190 does not; 359 counts as a full turn. The single-frame case shows
  // that the range decides even without a second frame.
  struct Case {
    int frames;
    double range;
    double halfFanDeg;
    bool expected;
  };
  for (Case c : {Case{360, 359, 10, false}, Case{200, 210, 10, true}, Case{200, 190, 10, false},
                 Case{1, 210, 10, true}}) {
    ScanSpec s;
    s.frames = c.frames;
    s.width = 4;
    s.height = 2;
    s.angleRange = c.range;
    // Sizes the detector so that half its width is seen from the source under the wanted half fan
    // angle.
    s.detSizeX = 2.0 * s.sdd * std::tan(c.halfFanDeg * pi / 180.0);
    auto set = Tessarin::CT::Test::makeProjections(s);
    GlFourierFilter1D filter(*set);
    EXPECT_EQ(filter.parkerRequired(), c.expected) << c.frames << " frames over " << c.range;
    // No setter has run yet, so this checks that the constructor takes the requirement as the
    // default.
    EXPECT_EQ(filter.useParkerWeights(), c.expected);
  }
}

TEST(GlFourierFilter1DConfig, ConfigurationRoundTrip) {
  auto set = Tessarin::CT::Test::makeProjections(ScanSpec{});
  GlFourierFilter1D filter(*set);
  Properties p;
  p.setParam("Kernel mode", 2);
  p.setParam("Scaling", 2.5);
  p.setParam("Use Wang weights", true);
  filter.configure(&p);
  EXPECT_EQ(filter.kernelMode(), 2);
  EXPECT_EQ(filter.alpha(), 0.54);  // Hamming without "Alpha"
  Properties out;
  filter.configuration(&out);
  EXPECT_TRUE(out.hasParam("Alpha"));
  // The second filter sees nothing but the written properties, so matching values show that
  // configuration and configure agree on their keys.
  GlFourierFilter1D other(*set);
  other.configure(&out);
  EXPECT_EQ(other.kernelMode(), 2);
  EXPECT_EQ(other.scaling(), 2.5);
  EXPECT_TRUE(other.useWangWeights());
  p.setParam("Kernel mode", 0);
  // A fresh object is needed, since the first one already holds "Alpha" from the Hamming run and
  // would hide whether it is written again.
  Properties out2;
  filter.configure(&p);
  filter.configuration(&out2);
  EXPECT_FALSE(out2.hasParam("Alpha"));
}

TEST_F(GlFourierFilter1DGl, DeltaReproducesTheKernel) {
  TESSARIN_REQUIRE_GL();
  ScanSpec s;
  s.frames = 1;
  s.width = 15;
  s.height = 3;
  // The impulse sits in the middle of 15 columns, so x - 7 runs from -7 to 7 and the output row
  // spells out the whole 15-tap table.
  auto set = Tessarin::CT::Test::makeProjections(s, [](int, int x, int) { return x == 7 ? 1.0f : 0.0f; });
  GlFourierFilter1D filter(*set);
  // Weights would scale the impulse, and the output would no longer equal the bare taps.
  filter.setUseParkerWeights(false);
  filter.setKernelMode(GlFourierFilter1D::RamLak);
  ASSERT_TRUE(filter.init());
  ASSERT_NE(filter.buildKernel(1.0, false), nullptr);
  auto taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 15, 1.0, 0.54, false);
  auto out = filterFrame(filter, *set, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 15; ++x) EXPECT_NEAR(out[y * 15 + x], tap(taps, x - 7), 1e-6) << x;
}

// Each frame is weighted with its own geometry: an image that is no frame of the set has none and is
// refused, its output untouched.
TEST_F(GlFourierFilter1DGl, AnImageOfNoFrameIsRefused) {
  TESSARIN_REQUIRE_GL();
  ScanSpec s;
  s.frames = 3;
  s.width = 16;
  s.height = 2;
  auto set = Tessarin::CT::Test::makeProjections(s, [](int, int x, int) { return float(x); });
  // Same geometry and same pixels as the first set, so the two differ in nothing but which set the
  // image belongs to.
  auto other = Tessarin::CT::Test::makeProjections(s, [](int, int x, int) { return float(x); });
  GlFourierFilter1D filter(*set);
  filter.setUseParkerWeights(false);
  ASSERT_TRUE(filter.init());
  ASSERT_NE(filter.buildKernel(1.0, false), nullptr);
  GlImage* foreign = other->get(2)->gl();
  ASSERT_NE(foreign, nullptr);
  auto out = GlImage::makeCompatible(*foreign, unsigned(PixelType::Float), false, 1);
  // A known value in all 32 output pixels makes any write by the refused call visible.
  std::vector<float> marker(std::size_t(16 * 2), -3.0f);
  out->texture().upload(marker.data());
  filter.compute(*foreign, *out);
  EXPECT_NE(filter.status(), 0);
  auto mem = out->toMem();
  EXPECT_EQ(mem->valueAt(5, 1, 0), -3.0);
  // filterFrame expects status 0, so this also shows that the earlier error does not stick.
  filterFrame(filter, *set, 2);  // a frame of the set still filters
}

TEST_F(GlFourierFilter1DGl, MatchesCpuConvolutionAndConstantRowsVanish) {
  TESSARIN_REQUIRE_GL();
  ScanSpec s;
  s.frames = 2;
  s.width = 64;
  s.height = 4;
  auto set = Tessarin::CT::Test::makeProjections(
      s, [](int f, int x, int y) { return y == 3 ? 2.0f : float(std::sin(0.3 * x + y + f) + 0.01 * x); });
  GlFourierFilter1D filter(*set);
  filter.setUseParkerWeights(false);
  // Size 0 takes the row width, here 64 and thus 65 taps, and 1.5 is the output scaling. The
  // reference uses the normalised Shepp-Logan table, which is what the filter applies when neither
  // mode nor kernel is set explicitly.
  ASSERT_TRUE(filter.setKernelSize(0, 1.5));
  auto taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 64, 1.0, 0.54, true);
  for (int f = 0; f < 2; ++f) {
    auto gpu = filterFrame(filter, *set, f);
    auto cpu = convolveRows(frameValues(*set, f), 64, 4, taps, 1.5);
    for (size_t i = 0; i < gpu.size(); ++i) ASSERT_NEAR(gpu[i], cpu[i], 1e-5 + 1e-6 * std::abs(cpu[i])) << i;
  }
  // Unnormalised Ram-Lak: a constant row filters to about 0 away from its ends.
  filter.setKernelMode(GlFourierFilter1D::RamLak);
  filter.setKernelSize(0, 1.0);
  // Has to follow the mode and size changes: it replaces the normalised kernel with an
  // unnormalised one, whose taps sum to nearly zero.
  ASSERT_NE(filter.buildKernel(1.0, false), nullptr);
  auto gpu = filterFrame(filter, *set, 0);
  // The bound is 0.01. At column 24 the row ends after 24 samples on the left and the kernel after
  // 32 on the right; the missing taps add up to about 0.0037, which leaves roughly 0.0074 for a
  // row of 2.0.
  for (int x = 24; x < 40; ++x) EXPECT_NEAR(gpu[3 * 64 + x], 0.0, 0.02 * 2.0 * 0.25) << x;
}

TEST_F(GlFourierFilter1DGl, ParkerAndWangWeightsFollowTheCpuFormulas) {
  TESSARIN_REQUIRE_GL();
  // 32 columns are convolved by the program, 96 through the FFT after a weighting pass.
  for (int width : {32, 96}) {
  SCOPED_TRACE(width);
  ScanSpec s;
  s.frames = 10;
  s.width = width;
  s.height = 2;
  s.angleRange = 220;
  s.detShearX = 30;
  // With an input of ones, the weighted image is the product of the weights itself, which is what
  // the reference computes below.
  auto set = Tessarin::CT::Test::makeProjections(s, [](int, int, int) { return 1.0f; });
  GlFourierFilter1D filter(*set);
  filter.setUseParkerWeights(true);
  filter.setUseWangWeights(true);
  ASSERT_TRUE(filter.init());
  ASSERT_NE(filter.buildKernel(1.0, false), nullptr);
  auto fv = Weights::frameValues(*set, 3);
  // Lengths are expressed in detector widths, matching dx below, so dx / ratio is the tangent of a
  // ray's angle to the central ray.
  double const ratio = fv.sourceDetDistance / fv.width;
  double const delta = std::atan(0.5 * fv.width / fv.sourceDetDistance);
  double const q = Weights::parkerOverScan(220 * pi / 180, delta);
  // Ten frames span nine steps, so frame 3 lies at 220 * 3 / 9, about 73.3 degrees.
  double const beta = 220.0 * 3 / 9 * pi / 180;  // frame 3 of 10 over 220 degrees
  double const theta = Weights::wangTheta(fv.principalPoint.x());
  auto taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, width, 1.0, 0.54, false);
  std::vector<double> weighted(2 * width);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < width; ++x) {
      // Pixel centres are used, hence the 0.5. With 32 columns, column 0 lies at 0.0156 of the
      // width before the principal point is subtracted.
      double const dx = (x + 0.5) / width - fv.principalPoint.x();
      weighted[y * width + x] = Weights::parkerWeight(beta, Weights::parkerFanAngle(dx, ratio, 1.0), delta, q) *
                             Weights::wangWeight(dx, theta, ratio);
    }
  // The weights go in before the convolution; applying them to the filtered rows would give a
  // different result.
  auto cpu = convolveRows(weighted, width, 2, taps, 1.0);
  auto gpu = filterFrame(filter, *set, 3);
  ASSERT_EQ(gpu.size(), cpu.size());
  for (size_t i = 0; i < gpu.size(); ++i) ASSERT_NEAR(gpu[i], cpu[i], 2e-5) << i;
  }
}

TEST_F(GlFourierFilter1DGl, WholeSetKeepsTheInputMetadata) {
  TESSARIN_REQUIRE_GL();
  ScanSpec s;
  s.frames = 3;
  s.width = 16;
  s.height = 2;
  auto set = Tessarin::CT::Test::makeProjections(s, [](int f, int x, int) { return float(100.0 / (1 + f + x)); });
  // A non-zero value makes the whole-set form turn intensities into log(1000 / v) before
  // filtering.
  ConeBeamMetadata::get(*set)->p_i0 = 1000.0;
  GlFourierFilter1D filter(*set);
  filter.setUseParkerWeights(false);
  // Neither init nor buildKernel is called before, so this form has to prepare program and kernel
  // itself.
  filter.compute();
  ASSERT_EQ(filter.status(), 0);
  EXPECT_EQ(ConeBeamMetadata::get(*set)->p_i0.value(), 1000.0);
  auto out = filter.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* result = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->size(), 3);
  // The output already holds logarithms, so its own value is 0, while the input keeps 1000.
  EXPECT_EQ(ConeBeamMetadata::get(*result)->p_i0.value(), 0.0);
  auto taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 16, 1.0, 0.54, true);
  for (int f = 0; f < 3; ++f) {
    auto raw = frameValues(*set, f);
    // Repeats the conversion on the CPU: the first pixel of frame 0 is 100, which becomes ln 10,
    // about 2.303.
    for (double& v : raw) v = std::log(1000.0 / v);
    auto cpu = convolveRows(raw, 16, 2, taps, 1.0);
    auto gpu = frameValues(*result, f);
    for (size_t i = 0; i < gpu.size(); ++i) ASSERT_NEAR(gpu[i], cpu[i], 1e-4) << f << " " << i;
  }
  // Taking the output empties the filter, so a second call yields nothing.
  EXPECT_TRUE(filter.takeOutput().empty());
}

TEST_F(GlFourierFilter1DGl, InvalidKernelModeFails) {
  TESSARIN_REQUIRE_GL();
  auto set = Tessarin::CT::Test::makeProjections(ScanSpec{});
  GlFourierFilter1D filter(*set);
  // The table test covers modes 0 to 3. The setter accepts 7 without complaint, and the failure
  // shows up in init and in the status of compute.
  filter.setKernelMode(7);
  EXPECT_FALSE(filter.init());
  filter.compute();
  EXPECT_EQ(filter.status(), 1);
  DataList one{set.get()};
  std::unique_ptr<GlFourierFilter1D> made;
  EXPECT_TRUE(GlFourierFilter1D::createCompatible(one, &made));
  EXPECT_NE(made, nullptr);
  // An empty list is rejected, and the null target shows that the check can be asked without a
  // place for the filter.
  EXPECT_FALSE(GlFourierFilter1D::createCompatible(DataList{}, nullptr));
}

}  // namespace
