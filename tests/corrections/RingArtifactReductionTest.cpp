// Ring artefact reduction on llvmpipe. The phantom is analytic: a disc of 500 (partial-area edge pixels,
// 4 x 4 samples) with three rings of amplitude 50 and a Gaussian radial profile (sigma 1 pixel, about the
// width a reconstruction gives a detector defect), so the ring-free truth is known at every pixel. Checks:
// the rings drop by more than 80%, the disc mean stays within 1%, a ring-free disc changes by no more than a
// polar round trip does, settings that leave no ring change nothing, integer volumes saturate, cancellation,
// in-place and copy runs, the polar grid, compatibility and the configuration round trip.
#include "corrections/ring/RingArtifactReduction.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GlImage.h"
#include "GL/GlPolarToCartesian.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin::CT {
namespace ring_artifact_reduction_test {

using Tessarin::Test::GlTest;

constexpr int N = 128;
constexpr double kRings[3] = {15.0, 28.0, 41.0};

// Fraction of pixel (x, y) inside the annulus lo <= r < hi about the slice centre.
double coverage(int x, int y, double lo, double hi) {
  int in = 0;
  for (int k = 0; k < 16; ++k) {
    double const r = std::hypot(x + (k % 4 + 0.5) / 4 - N / 2.0, y + (k / 4 + 0.5) / 4 - N / 2.0);
    in += r >= lo && r < hi;
  }
  return in / 16.0;
}

// The ring profile 50 exp(-(r - r0)^2 / 2), averaged over the pixel (4 x 4 samples).
double ringAt(int x, int y, double r0) {
  double sum = 0;
  for (int k = 0; k < 16; ++k) {
    double const r = std::hypot(x + (k % 4 + 0.5) / 4 - N / 2.0, y + (k / 4 + 0.5) / 4 - N / 2.0);
    sum += 50.0 * std::exp(-0.5 * (r - r0) * (r - r0));
  }
  return sum / 16.0;
}

template <typename T = float>
std::unique_ptr<SharedImageSet> phantom(bool rings, int slices = 4, double offset = 0.0) {
  auto m = TypedImage<T>::create(Eigen::Vector3i(N, N, slices), 1);
  m->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      double v = offset + 500.0 * coverage(x, y, 0.0, 50.0);
      if (rings)
        for (double r : kRings) v += ringAt(x, y, r);
      for (int z = 0; z < slices; ++z) m->at(x, y, z) = saturateCast<T>(v);
    }
  auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(m))));
  set->setModality(Data::CT);
  return set;
}

double at(SharedImageSet const& s, int x, int y, int z) { return s.get(0)->mem()->valueAt(x, y, z, 0); }

class RingArtifactReductionTest : public GlTest {};

TEST_F(RingArtifactReductionTest, RingsDropWhileTheDiscKeepsItsMean) {
  TESSARIN_REQUIRE_GL();
  auto truth = phantom(false);
  auto input = phantom(true);
  RingArtifactReduction alg(*input);
  alg.compute();
  ASSERT_EQ(alg.status(), 0);
  for (int z = 0; z < 4; ++z) {
    for (double r : kRings) {
      double before = 0, after = 0;
      for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
          if (std::abs(std::hypot(x + 0.5 - N / 2.0, y + 0.5 - N / 2.0) - r) > 1.5) continue;
          before += ringAt(x, y, r);
          after += std::abs(at(*input, x, y, z) - at(*truth, x, y, z));
        }
      EXPECT_LT(after, 0.2 * before) << "ring at " << r << ", slice " << z;
    }
    double sum = 0, sumTruth = 0;
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        if (std::hypot(x + 0.5 - N / 2.0, y + 0.5 - N / 2.0) < 45) sum += at(*input, x, y, z), sumTruth += at(*truth, x, y, z);
    EXPECT_NEAR(sum / sumTruth, 1.0, 0.01) << z;
  }
}

TEST_F(RingArtifactReductionTest, RingFreeDiscChangesNoMoreThanAPolarRoundTrip) {
  TESSARIN_REQUIRE_GL();
  auto input = phantom(false, 1);
  auto original = input->clone();
  RingArtifactReduction alg(*input);
  alg.compute();
  ASSERT_EQ(alg.status(), 0);

  // The round trip slice -> polar -> slice on the same grid, as the algorithm resamples.
  ImageDescriptor const& grid = alg.polarGrid();
  auto slice = TypedImage<float>::create(Eigen::Vector3i(N, N, 1), 1);
  slice->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int i = 0; i < N * N; ++i) slice->pointer()[i] = float(original->get(0)->mem()->elementAsDouble(i));
  auto polar = TypedImage<float>::create(grid);
  polar->setSpacing(grid.spacing(), true);
  GlImage s(*slice), p(*polar), back(*slice);
  GlPolarToCartesian resampler;
  resampler.setParam(360.f, 0.f, -N / 2.f, false, false);
  resampler.setInverse(true);
  ASSERT_TRUE(resampler.compute(s, p));
  resampler.setInverse(false);
  ASSERT_TRUE(resampler.compute(p, back));
  auto roundTrip = back.toMem();
  double roundTripError = 0, change = 0;
  for (int i = 0; i < N * N; ++i) {
    double const o = original->get(0)->mem()->elementAsDouble(i);
    roundTripError += std::abs(roundTrip->elementAsDouble(i) - o);
    change += std::abs(input->get(0)->mem()->elementAsDouble(i) - o);
  }
  EXPECT_LT(change, roundTripError);
}

TEST_F(RingArtifactReductionTest, SettingsThatFindNoRingLeaveTheVolumeUnchanged) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    int radius;
    float threshold;
  };
  for (Case c : {Case{0, 100.f}, Case{15, 0.f}, Case{15, -5.f}}) {
    SCOPED_TRACE(testing::Message() << c.radius << ' ' << c.threshold);
    auto input = phantom<std::uint16_t>(true, 2);
    input->get(0)->setShiftAndScale(1024, 2);  // the value-unit round trip is exact
    auto original = input->clone();
    RingArtifactReduction alg(*input);
    alg.p_medianFilterRadius.setValue(c.radius);
    alg.p_diffThreshold.setValue(c.threshold);
    alg.compute();
    ASSERT_EQ(alg.status(), 0);
    auto const* a = input->get(0)->typedMem<std::uint16_t>();
    auto const* b = original->get(0)->typedMem<std::uint16_t>();
    for (std::size_t i = 0; i < a->elementCount(); ++i) ASSERT_EQ(a->pointer()[i], b->pointer()[i]) << i;
  }
}

TEST_F(RingArtifactReductionTest, NarrowIntegerVolumesSaturate) {
  TESSARIN_REQUIRE_GL();
  // Rings on a zero background (no disc): where the subtracted ring spreads onto 0 voxels, uint16 would
  // wrap to about 65535; saturated, no voxel grows above what it held.
  auto m = TypedImage<std::uint16_t>::create(Eigen::Vector3i(N, N, 1), 1);
  m->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) m->at(x, y) = saturateCast<std::uint16_t>(60.0 * coverage(x, y, 19.5, 20.5));
  SharedImageSet set(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(m->cloneTyped())));
  RingArtifactReduction alg(set);
  alg.compute();
  ASSERT_EQ(alg.status(), 0);
  auto const* out = set.get(0)->typedMem<std::uint16_t>();
  int lowered = 0;
  for (std::size_t i = 0; i < out->elementCount(); ++i) {
    ASSERT_LE(out->pointer()[i], m->pointer()[i]) << i;
    lowered += out->pointer()[i] < m->pointer()[i];
  }
  EXPECT_GT(lowered, 100);
}

TEST_F(RingArtifactReductionTest, CopiesCancelsAndHandsOverOnlyFreshOutput) {
  TESSARIN_REQUIRE_GL();
  auto input = phantom(true, 1);
  auto original = input->clone();
  auto same = [&] {
    for (int i = 0; i < N * N; ++i)
      if (input->get(0)->mem()->elementAsDouble(i) != original->get(0)->mem()->elementAsDouble(i)) return false;
    return true;
  };
  RingArtifactReduction alg(*input);
  alg.p_inPlace.setValue(false);
  alg.compute();
  ASSERT_EQ(alg.status(), 0);
  EXPECT_TRUE(same());
  // An in-place run drops the copy of the earlier run: takeOutput hands out nothing stale.
  alg.p_inPlace.setValue(true);
  Progress progress;
  progress.cancel();
  alg.setProgress(&progress);
  alg.compute();
  EXPECT_EQ(alg.status(), 3);
  EXPECT_TRUE(same());
  EXPECT_TRUE(alg.takeOutput().empty());
  // A cancelled copy run hands out nothing either; a finished one hands out its copy once.
  alg.p_inPlace.setValue(false);
  alg.compute();
  EXPECT_EQ(alg.status(), 3);
  EXPECT_TRUE(alg.takeOutput().empty());
  progress.resetCancel();
  alg.compute();
  EXPECT_EQ(alg.status(), 0);
  EXPECT_EQ(alg.takeOutput().size(), 1u);
  EXPECT_TRUE(alg.takeOutput().empty());
  // Negative sizes are refused before any work.
  alg.p_medianFilterRadius.setValue(-1);
  Log::ScopedCapture capture;
  alg.compute();
  EXPECT_EQ(alg.status(), 2);
}

// Cancels the progress once the slice loop has reached a fraction.
class CancelSlices : public Progress::Listener {
public:
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override {
    if (text == "Ring artifact reduction..." && fraction >= 0.5) const_cast<Progress&>(progress).cancel();
  }
};

TEST_F(RingArtifactReductionTest, AnInPlaceRunCancelledHalfwayLeavesTheVolumeAsItWas) {
  TESSARIN_REQUIRE_GL();
  auto input = phantom(true, 4);
  auto original = input->clone();
  RingArtifactReduction alg(*input);
  alg.p_inPlace.setValue(true);
  Progress progress;
  CancelSlices cancel;
  progress.addListener(&cancel);
  alg.setProgress(&progress);
  alg.compute();
  progress.removeListener(&cancel);
  EXPECT_EQ(alg.status(), 3);
  MemImage const* now = input->get(0)->mem();
  MemImage const* was = original->get(0)->mem();
  for (std::size_t i = 0; i < now->elementCount(); ++i) ASSERT_EQ(now->elementAsDouble(i), was->elementAsDouble(i)) << i;
  // Finished, the same run writes the corrected volume into the input.
  progress.resetCancel();
  alg.compute();
  ASSERT_EQ(alg.status(), 0);
  EXPECT_TRUE(alg.takeOutput().empty());
  // The ring at radius 28 has dropped in the last slice too.
  int const x = N / 2 + 28, y = N / 2;
  EXPECT_LT(at(*input, x, y, 3), at(*original, x, y, 3) - 20.0);
}

TEST(RingArtifactReduction, PolarGridCompatibilityAndConfiguration) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(512, 512, 1), 1);
  m->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);  // extent 256 x 256 mm
  SharedImageSet set(std::shared_ptr<Image>(std::move(m)));
  RingArtifactReduction alg(set);
  EXPECT_EQ(alg.polarGrid().width(), 1137);
  EXPECT_EQ(alg.polarGrid().height(), 362);
  EXPECT_DOUBLE_EQ(alg.polarGrid().spacing().x(), 360.0 / 1137);
  EXPECT_DOUBLE_EQ(alg.polarGrid().spacing().y(), 0.5);
  EXPECT_EQ(alg.p_meanFilterSize.value(), 1137);

  EXPECT_TRUE(RingArtifactReduction::createCompatible(DataList{&set}, nullptr));
  EXPECT_FALSE(RingArtifactReduction::createCompatible(DataList{&set, &set}, nullptr));

  alg.p_inPlace.setValue(false);
  alg.p_diffThreshold.setValue(12.5f);
  alg.p_numIterations.setValue(3);
  Properties p;
  alg.configuration(&p);
  RingArtifactReduction copy(set);
  copy.configure(&p);
  Properties again;
  copy.configuration(&again);
  EXPECT_EQ(again, p);
}

}  // namespace
}  // namespace Tessarin::CT
