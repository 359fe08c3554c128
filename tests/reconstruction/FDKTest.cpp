// FDK end to end: ellipsoid phantoms projected with the GPU projector and reconstructed.
#include "reconstruction/solvers/FDK.h"

#include "FDKTestSupport.h"
#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

struct Ellipsoid {
  Eigen::Vector3d centre, radii;
  float value;
};

std::vector<Ellipsoid> const kPhantom = {{{0, 0, 0}, {26, 22, 24}, 1.0f},
                                         {{7, 0, 0}, {7, 9, 8}, 0.5f},
                                         {{-9, 5, 2}, {5, 5, 6}, -0.3f}};

float phantom(Eigen::Vector3d const& c) {
  float v = 0;
  for (auto const& e : kPhantom)
    if (((c - e.centre).cwiseQuotient(e.radii)).squaredNorm() <= 1.0) v += e.value;
  return v;
}

std::unique_ptr<SharedImageSet> makeVolume(int n, bool filled) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = mem->pointer();
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) *p++ = filled ? phantom(Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((n - 1) / 2.0)) : 0.f;
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

// Relative RMSE over the phantom's inner region, in units of the contrast range.
double interiorError(SharedImageSet const& x, int n) {
  auto const* t = dynamic_cast<TypedImage<float> const*>(x.get(0)->mem());
  double sum = 0;
  int count = 0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int xi = 0; xi < n; ++xi) {
        Eigen::Vector3d const c = Eigen::Vector3d(xi, y, z) - Eigen::Vector3d::Constant((n - 1) / 2.0);
        if ((c.cwiseQuotient(kPhantom[0].radii * 0.85)).squaredNorm() > 1.0 || std::abs(c.z()) > 12) continue;
        double const d = t->pointer()[(size_t(z) * n + y) * n + xi] - phantom(c);
        sum += d * d;
        ++count;
      }
  return std::sqrt(sum / count) / 1.5;
}

class FDKGl : public Tessarin::Test::GlTest {
protected:
  Tessarin::CT::Test::ShaderRepository m_shaders;

  struct Run {
    double error = 1e9;
    std::unique_ptr<SharedImageSet> volume;
  };

  Run reconstruct(Tessarin::CT::Test::ScanSpec const& spec, int weights, int subsetSize) {
    int const n = 64;
    auto truth = makeVolume(n, true);
    auto proj = Tessarin::CT::Test::makeProjections(spec);
    GlCBCTProjector forward(*truth, *proj);
    EXPECT_EQ(forward.apply(*truth, *proj, nullptr), Success);
    Run run;
    run.volume = makeVolume(n, false);
    LeastSquaresProblem problem(*run.volume, std::make_unique<GlCBCTProjector>(*run.volume, *proj), *proj);
    EXPECT_TRUE(FDK::isCompatible(problem));
    FDK fdk(problem);
    fdk.p_additionalWeights = weights;
    fdk.p_subsetSize = subsetSize;
    EXPECT_EQ(fdk.solve(nullptr), Success);
    run.error = interiorError(*run.volume, n);
    RecordProperty("interiorError", std::to_string(run.error));
    return run;
  }
};

Tessarin::CT::Test::ScanSpec scan() {
  Tessarin::CT::Test::ScanSpec s;
  s.frames = 180;
  s.width = 96;
  s.height = 96;
  s.detSizeX = 192;
  s.detSizeY = 192;
  s.sdd = 1000;
  s.spd = 500;
  s.angleRange = 360.0 * 179 / 180;
  return s;
}

}  // namespace

TEST_F(FDKGl, FullScanReconstructsThePhantom) {
  TESSARIN_REQUIRE_GL();
  auto run = reconstruct(scan(), FDK::None, 100);
  EXPECT_LT(run.error, 0.1);
}

TEST_F(FDKGl, ShortScanWithParkerWeights) {
  TESSARIN_REQUIRE_GL();
  auto s = scan();
  double const fan = std::atan(0.5 * s.detSizeX / s.sdd) * 180.0 / 3.141592653589793;
  s.angleRange = 180.0 + 2.0 * fan + 4.0;
  s.frames = 120;
  auto run = reconstruct(s, FDK::Parker, 100);
  EXPECT_LT(run.error, 0.1);
  // Without the redundancy weights the doubly measured rays count twice.
  auto unweighted = reconstruct(s, FDK::None, 100);
  EXPECT_GT(unweighted.error, run.error);
}

TEST_F(FDKGl, OffsetDetectorWithWangWeights) {
  TESSARIN_REQUIRE_GL();
  auto s = scan();
  s.detShearX = 40;  // the principal point moves 20 px off the detector centre
  auto run = reconstruct(s, FDK::Wang, 100);
  EXPECT_LT(run.error, 0.1);
}

TEST_F(FDKGl, SubsetSizesAndWholeSetGiveTheSameVolume) {
  TESSARIN_REQUIRE_GL();
  auto a = reconstruct(scan(), FDK::None, 10);
  auto b = reconstruct(scan(), FDK::None, 100);
  auto c = reconstruct(scan(), FDK::None, 0);
  auto const* pa = dynamic_cast<TypedImage<float> const*>(a.volume->get(0)->mem());
  auto const* pb = dynamic_cast<TypedImage<float> const*>(b.volume->get(0)->mem());
  auto const* pc = dynamic_cast<TypedImage<float> const*>(c.volume->get(0)->mem());
  for (size_t i = 0; i < size_t(64 * 64 * 64); ++i) {
    ASSERT_NEAR(pa->pointer()[i], pb->pointer()[i], 1e-4) << i;
    ASSERT_NEAR(pc->pointer()[i], pb->pointer()[i], 1e-4) << i;
  }
}

TEST(FDKConfig, SubsetSizeOffersTheCache) {
  auto proj = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  auto vol = makeVolume(4, false);
  LeastSquaresProblem problem(*vol, std::make_unique<GlCBCTProjector>(*vol, *proj), *proj);
  FDK fdk(problem);
  EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "false");
  fdk.p_subsetSize = 0;
  EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "true");
  fdk.p_filterCacheMaxCost = 3;
  EXPECT_EQ(fdk.filterCache().capacity(), 3);
  fdk.p_subsetSize = 100;
  EXPECT_EQ(fdk.p_filterCacheMaxCost.value(), 0);
  EXPECT_EQ(fdk.filterCache().capacity(), 1);
  fdk.p_additionalWeights = 7;
  EXPECT_EQ(fdk.solve(nullptr), WrongInput);
}
