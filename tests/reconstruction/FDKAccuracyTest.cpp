// FDK accuracy on exact line integrals: every projection pixel is the chord length of its ray through an
// ellipsoid phantom, computed here from the scan geometry (no projector involved). Full scan, short scan
// with short-scan weights and a detector displaced by a third of its width with offset-detector weights,
// each with and without normalisation, are held to the interior error of the normalised full scan; the
// displaced scan's region that only the long side of the detector sees is held to the truth.
#include "reconstruction/solvers/FDK.h"

#include "FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include "support/EllipsoidPhantom.h"

#include <cmath>
#include <string>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

using Tessarin::phantom::Ellipsoid;

// A body filling most of the volume (so the displaced detector's short side truncates it) with two inserts
// near the axis, away from the ring the ring check looks at.
std::vector<Ellipsoid> const kPhantom = {{{0, 0, 0}, {28, 27, 20}, 1.0},
                                         {{5, -2, 0}, {5, 6, 7}, 0.5},
                                         {{-6, 4, 1}, {4, 4, 5}, -0.3}};
constexpr int kN = 64;

double truth(Eigen::Vector3d const& p) { return Tessarin::phantom::phantomValue(kPhantom, p); }


std::unique_ptr<SharedImageSet> emptyVolume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kN, kN, kN), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  std::fill(mem->pointer(), mem->pointer() + kN * kN * kN, 0.0f);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

Eigen::Vector3d voxelCentre(int x, int y, int z) {
  return Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((kN - 1) / 2.0);
}

// Relative RMSE inside 85% of the body (and |z| <= 12), and the mean ratio to the truth over a ring.
struct Figures {
  double interior = 1e9;
  double ringRatio = 0;
};

Figures figures(SharedImageSet const& x, double ringInner, double ringOuter) {
  auto const* t = dynamic_cast<TypedImage<float> const*>(x.get(0)->mem());
  double err = 0, ref = 0, ringSum = 0, ringTruth = 0;
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int xi = 0; xi < kN; ++xi) {
        Eigen::Vector3d const c = voxelCentre(xi, y, z);
        double const v = t->pointer()[(std::size_t(z) * kN + y) * kN + xi], tv = truth(c);
        if ((c.cwiseQuotient(kPhantom[0].radii * 0.85)).squaredNorm() <= 1.0 && std::abs(c.z()) <= 12) {
          err += (v - tv) * (v - tv);
          ref += tv * tv;
        }
        double const r = c.head<2>().norm();
        if (r >= ringInner && r <= ringOuter && std::abs(c.z()) <= 8) {
          ringSum += v;
          ringTruth += tv;
        }
      }
  return {std::sqrt(err / ref), ringTruth != 0 ? ringSum / ringTruth : 0.0};
}

Tessarin::CT::Test::ScanSpec baseScan() {
  Tessarin::CT::Test::ScanSpec s;
  s.frames = 180;
  s.width = 128;
  s.height = 96;
  s.detSizeX = 192;  // 1.5 mm pixels, 0.75 mm at the axis
  s.detSizeY = 144;
  s.sdd = 1000;
  s.spd = 500;
  s.angleRange = 360.0 * 179 / 180;
  return s;
}

struct Case {
  char const* name;
  int weights;
  bool normalize;
};

class FDKAccuracy : public Tessarin::Test::GlTest {
protected:
  Tessarin::CT::Test::ShaderRepository m_shaders;

  Figures run(Tessarin::CT::Test::ScanSpec const& spec, int weights, bool normalize, double ringInner = 0,
              double ringOuter = 0, std::vector<float>* voxels = nullptr) {
    auto proj = Tessarin::CT::Test::makeProjections(spec);
    Tessarin::CT::Test::fillLineIntegrals(*proj, kPhantom);
    auto volume = emptyVolume();
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
    FDK fdk(problem);
    fdk.p_additionalWeights = weights;
    fdk.p_normalize = normalize;
    EXPECT_EQ(fdk.solve(nullptr), Success);
    if (voxels) {
      auto const* t = dynamic_cast<TypedImage<float> const*>(volume->get(0)->mem());
      voxels->assign(t->pointer(), t->pointer() + std::size_t(kN) * kN * kN);
    }
    return figures(*volume, ringInner, ringOuter);
  }
};

TEST_F(FDKAccuracy, EveryScanReachesTheFullScanInteriorError) {
  TESSARIN_REQUIRE_GL();
  Figures const reference = run(baseScan(), FDK::None, true);
  RecordProperty("fullScanNormalised", std::to_string(reference.interior));
  ASSERT_LE(reference.interior, 0.1);

  auto shortScan = baseScan();
  double const fan = std::atan(0.5 * shortScan.detSizeX / shortScan.sdd) * 180.0 / 3.141592653589793;
  shortScan.angleRange = 180.0 + 2.0 * fan + 10.0;
  shortScan.frames = 120;
  auto displaced = baseScan();
  displaced.detShearX = displaced.detSizeX / 3.0;  // the principal point sits at a sixth of the width

  // The short side of the displaced detector reaches 1/6 * 192 / 2 = 16 mm from the axis at the iso-centre:
  // beyond that every ray is measured once, from the long side.
  struct Scan {
    char const* name;
    Tessarin::CT::Test::ScanSpec spec;
    int weights;
  };
  for (Scan const& scan : {Scan{"full", baseScan(), FDK::None}, Scan{"short", shortScan, FDK::Parker},
                           Scan{"displaced", displaced, FDK::Wang}}) {
    for (bool normalize : {true, false}) {
      if (scan.weights == FDK::None && normalize) continue;
      SCOPED_TRACE(std::string(scan.name) + (normalize ? ", normalised" : ", not normalised"));
      Figures const f = run(scan.spec, scan.weights, normalize, 19.0, 24.0);
      RecordProperty(std::string(scan.name) + (normalize ? "Normalised" : "Plain"), std::to_string(f.interior));
      EXPECT_LE(f.interior, 1.2 * reference.interior);
      if (scan.weights == FDK::Wang) {
        EXPECT_LE(std::abs(f.ringRatio - 1.0), 0.02) << "ring ratio " << f.ringRatio;
      }
    }
  }
}


// A detector that covers the body but not the volume's corners: beyond the cylinder every view sees, the truth
// is 0. The ramp-filtered rows reach past the detector's edges with negative tails; a voxel there that misses
// a view's detector lacks that view's share, and before the filtered frames reached as far as the volume
// projects, the shares of the views that do see it summed to a haze of about a fifth of the body's value.
TEST_F(FDKAccuracy, OutsideTheFieldOfViewStaysDark) {
  TESSARIN_REQUIRE_GL();
  auto narrow = baseScan();
  narrow.width = 84;
  narrow.detSizeX = 126;  // 1.5 mm pixels: the field of view's radius is 31.4 mm, the body's 28 mm
  double const radius = narrow.spd * std::sin(std::atan(0.5 * narrow.detSizeX / narrow.sdd));
  auto shortScan = narrow;
  double const fan = std::atan(0.5 * narrow.detSizeX / narrow.sdd) * 180.0 / 3.141592653589793;
  shortScan.angleRange = 180.0 + 2.0 * fan + 10.0;
  shortScan.frames = 120;
  struct Row {
    char const* name;
    Tessarin::CT::Test::ScanSpec spec;
    int weights;
    bool normalize;
  };
  for (Row const& row : {Row{"full, normalised", narrow, FDK::None, true},
                         Row{"full, not normalised", narrow, FDK::None, false},
                         Row{"short, normalised", shortScan, FDK::Parker, true}}) {
    SCOPED_TRACE(row.name);
    auto proj = Tessarin::CT::Test::makeProjections(row.spec);
    Tessarin::CT::Test::fillLineIntegrals(*proj, kPhantom);
    auto volume = emptyVolume();
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
    FDK fdk(problem);
    fdk.p_additionalWeights = row.weights;
    fdk.p_normalize = row.normalize;
    ASSERT_EQ(fdk.solve(nullptr), Success);
    auto const* t = dynamic_cast<TypedImage<float> const*>(volume->get(0)->mem());
    double sum = 0, inside = 0;
    long count = 0, insideCount = 0;
    for (int z = 0; z < kN; ++z)
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
          Eigen::Vector3d const c = voxelCentre(x, y, z);
          double const v = t->pointer()[(std::size_t(z) * kN + y) * kN + x];
          if (std::abs(c.z()) > 8) continue;
          if (c.head<2>().norm() > radius + 2) {
            sum += v;
            ++count;
          } else if ((c.cwiseQuotient(kPhantom[0].radii * 0.85)).squaredNorm() <= 1.0) {
            inside += v - truth(c);
            ++insideCount;
          }
        }
    ASSERT_GT(count, 1000);
    EXPECT_LE(std::abs(sum / double(count)), 0.02) << "mean beyond the field of view " << sum / double(count);
    // Inside, the frames are what they were: the body keeps its value.
    EXPECT_LE(std::abs(inside / double(insideCount)), 0.03) << "mean error inside " << inside / double(insideCount);
  }
}


// Frames held in memory are weighted and filtered on the CPU, frames on the GPU only there: with padded frames
// (the field of view's margins on both sides, the offset detector's on its short side) both give one volume.
TEST_F(FDKAccuracy, PaddedFramesFilterAlikeOnCpuAndGpu) {
  TESSARIN_REQUIRE_GL();
  auto scan = baseScan();
  scan.frames = 60;
  scan.width = 84;
  scan.detSizeX = 126;
  scan.detShearX = scan.detSizeX / 3.0;
  for (int weights : {int(FDK::None), int(FDK::Wang)}) {
    SCOPED_TRACE(weights);
    std::vector<float> volumes[2];
    for (int onGpu = 0; onGpu < 2; ++onGpu) {
      auto proj = Tessarin::CT::Test::makeProjections(scan);
      Tessarin::CT::Test::fillLineIntegrals(*proj, kPhantom);
      if (onGpu)
        for (int f = 0; f < proj->size(); ++f) {
          proj->get(f)->gl();
          proj->get(f)->makeExclusive(Image::Gpu);
        }
      auto volume = emptyVolume();
      LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
      FDK fdk(problem);
      fdk.p_additionalWeights = weights;
      ASSERT_EQ(fdk.solve(nullptr), Success);
      auto const* t = dynamic_cast<TypedImage<float> const*>(volume->get(0)->mem());
      volumes[onGpu].assign(t->pointer(), t->pointer() + std::size_t(kN) * kN * kN);
    }
    double largest = 0, difference = 0;
    for (std::size_t i = 0; i < volumes[0].size(); ++i) {
      largest = std::max(largest, double(std::abs(volumes[0][i])));
      difference = std::max(difference, double(std::abs(volumes[0][i] - volumes[1][i])));
    }
    ASSERT_GT(largest, 0.5);
    EXPECT_LE(difference, 1e-4 * largest);
  }
}


// A short scan whose detector cuts the body off on both sides: the rows' edge values fade out beyond the detector
// whatever the grid, so a voxel comes out the same whether the grid lies inside the field of view (frames not
// padded) or reaches beyond it (frames padded to the grid's reach). Before, the fade acted only within the
// padding: the inner grid's voxels differed from the same voxels of the outer grid by up to 1 % of the contrast.
TEST_F(FDKAccuracy, ShortScanInteriorDoesNotDependOnTheGridsReach) {
  TESSARIN_REQUIRE_GL();
  auto spec = baseScan();
  spec.width = 64;
  spec.detSizeX = 96;  // the field of view's radius is 24 mm, the body's 28 mm
  double const fan = std::atan(0.5 * spec.detSizeX / spec.sdd) * 180.0 / 3.141592653589793;
  spec.angleRange = 180.0 + 2.0 * fan + 10.0;
  spec.frames = 120;
  auto proj = Tessarin::CT::Test::makeProjections(spec);
  Tessarin::CT::Test::fillLineIntegrals(*proj, kPhantom);
  // 32^3 voxels of 1 mm lie inside the field of view (corners 22.6 mm off the axis); 64^3 of them reach beyond.
  int const inner = 32, outer = 64, offset = (outer - inner) / 2;
  struct Row {
    char const* name;
    int weights;
    bool normalize;
  };
  for (Row const& row : {Row{"Parker, normalised", FDK::Parker, true}, Row{"Parker, not normalised", FDK::Parker, false},
                         Row{"no weights, not normalised", FDK::None, false}}) {
    SCOPED_TRACE(row.name);
    std::vector<float> volumes[2];
    int paddings[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      int const n = k == 0 ? inner : outer;
      auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
      mem->setSpacing(Eigen::Vector3d::Ones(), true);
      std::fill(mem->pointer(), mem->pointer() + std::size_t(n) * n * n, 0.0f);
      SharedImageSet volume;
      volume.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
      LeastSquaresProblem problem(volume, std::make_unique<GlCBCTProjector>(volume, *proj), *proj);
      FDK fdk(problem);
      fdk.p_additionalWeights = row.weights;
      fdk.p_normalize = row.normalize;
      ASSERT_EQ(fdk.solve(nullptr), Success);
      paddings[k] = fdk.lastReport().padLeft + fdk.lastReport().padRight;
      auto const* t = dynamic_cast<TypedImage<float> const*>(volume.get(0)->mem());
      volumes[k].assign(t->pointer(), t->pointer() + std::size_t(n) * n * n);
    }
    EXPECT_EQ(paddings[0], 0) << "the inner grid needs no padding";
    EXPECT_GT(paddings[1], 0) << "the outer grid is padded";
    double peak = 0, worst = 0;
    for (int z = 0; z < inner; ++z)
      for (int y = 0; y < inner; ++y)
        for (int x = 0; x < inner; ++x) {
          float const a = volumes[0][(std::size_t(z) * inner + y) * inner + x];
          float const b = volumes[1][(std::size_t(z + offset) * outer + y + offset) * outer + x + offset];
          peak = std::max(peak, double(std::abs(b)));
          worst = std::max(worst, double(std::abs(a - b)));
        }
    RecordProperty(std::string("worstOverPeak ") + row.name, std::to_string(worst / peak));
    EXPECT_GT(peak, 0.5);
    EXPECT_LE(worst, 1e-5 * peak) << "worst " << worst << " of a peak of " << peak;
  }
}

// A short source distance, so the adjoint's distance weighting varies over the views: counting the ray density
// (A^T 1) as the normaliser read a voxel 21 mm off the axis about 3 % low. Normalised, a voxel every view sees
// must keep the value the scale without normalisation gives it. With a detector that sees the whole volume
// from every view the normaliser is skipped (the result is then the unnormalised one, bit for bit), with and
// without short-scan weights; with a narrower one the volume's corners leave the field of view and the
// normaliser runs, and the ring, which every view still sees, keeps its scale.
TEST_F(FDKAccuracy, NormalisedFullScanKeepsTheScaleOffCentre) {
  TESSARIN_REQUIRE_GL();
  struct Row {
    char const* name;
    double detSizeX, detSizeY;
    int weights;
    bool skipped;
  };
  // The volume's corners, 45 mm off the axis, come as close as 105 mm to the source: 280 x 200 mm at 300 mm
  // sees them from every view, 200 x 150 mm does not.
  for (Row const& row : {Row{"every voxel seen, full scan", 280, 200, FDK::None, true},
                         Row{"every voxel seen, short scan", 280, 200, FDK::Parker, true},
                         Row{"corners outside the field, full scan", 200, 150, FDK::None, false},
                         Row{"corners outside the field, short scan", 200, 150, FDK::Parker, false}}) {
    SCOPED_TRACE(row.name);
    auto close = baseScan();
    close.sdd = 300;
    close.spd = 150;
    close.detSizeX = row.detSizeX;
    close.detSizeY = row.detSizeY;
    if (row.weights == FDK::Parker) {
      // Half a turn plus the fan plus 10 degrees.
      close.angleRange = 180.0 + 2.0 * std::atan(row.detSizeX / 2 / close.sdd) * 180.0 / 3.141592653589793 + 10.0;
    }
    std::vector<float> plainVoxels, normalisedVoxels;
    Figures const plain = run(close, row.weights, false, 19.0, 24.0, &plainVoxels);
    Figures const normalised = run(close, row.weights, true, 19.0, 24.0, &normalisedVoxels);
    EXPECT_NEAR(normalised.ringRatio, plain.ringRatio, 0.005);
    EXPECT_NEAR(normalised.ringRatio, 1.0, 0.02);
    EXPECT_LE(normalised.interior, 1.05 * plain.interior);
    EXPECT_EQ(normalisedVoxels == plainVoxels, row.skipped);
  }
}

}  // namespace
