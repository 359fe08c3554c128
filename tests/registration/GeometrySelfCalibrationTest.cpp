// Geometry self-calibration on llvmpipe: 90 analytic projections of the ellipsoid phantom over a full
// circle, reconstructed by FDK on a 64^3 grid, with the detector offset 2 mm off. The residual cost must find
// it again; sharpness and local NCC must move it towards the truth; failures score the worst value.
#include "registration/GeometrySelfCalibration.h"

#include "Core/Log.h"
#include "Lib/DataList.h"
#include "Lib/DataLogger.h"
#include "Lib/Optimizer.h"
#include "Lib/SharedImage.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "support/ShaderRepositoryTest.h"
#include "EllipsoidPhantom.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::test;

namespace geometry_self_calibration_test {

constexpr int kFrames = 90;

ConeBeamGeometry scanGeometry() {
  ConeBeamGeometry g = trueGeometry();
  g.angleRange = 360.0 * (kFrames - 1) / kFrames;
  return g;
}

class GeometrySelfCalibrationTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    Tessarin::Test::ShaderRepositoryTest::SetUpTestSuite();
    registerFrameworkOnce();
    s_scan = shots(scanGeometry(), kFrames, 64, 64);
    s_scan->setModality(Data::XRAY);
  }
  static void TearDownTestSuite() {
    s_scan.reset();
    Tessarin::Test::ShaderRepositoryTest::TearDownTestSuite();
  }
  void SetUp() override {
    Tessarin::Test::ShaderRepositoryTest::SetUp();
    ConeBeamMetadata::get(*s_scan)->geometry() = scanGeometry();
  }
  static ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(*s_scan)->geometry(); }
  static inline std::unique_ptr<SharedImageSet> s_scan;
};

TEST_F(GeometrySelfCalibrationTest, ResidualRecoversTheDetectorOffset) {
  TESSARIN_REQUIRE_GL();
  geometry().detOffsetX = 2.0;
  GeometrySelfCalibration c(*s_scan, nullptr);
  smallGrid(c);
  // The offset alone: with the default selection the detector shear and the angle range trade against it along
  // a flat valley of the residual on this coarse grid, where float rounding alone (how many slices one draw
  // backprojects) moves the optimum found between 0.26 and 0.35 mm, each of them below the truth's cost.
  std::vector<bool> offsetOnly(std::size_t(ConeBeamGeometry::numPars()), false);
  offsetOnly[4] = true;
  ASSERT_TRUE(c.optimizer()->setSelection(offsetOnly));
  c.compute();
  ASSERT_EQ(c.status(), Algorithm::Success);
  EXPECT_NEAR(geometry().detOffsetX, 0.0, 0.3);
  // What stays is the optimiser's best.
  EXPECT_NEAR(c.evaluate(0, nullptr, nullptr), c.optimizer()->bestCost(), 1e-6 * std::abs(c.optimizer()->bestCost()));
  EXPECT_LT(c.optimizer()->bestCost(), c.optimizer()->firstCost());

  c.resetGeometry();
  EXPECT_EQ(geometry().detOffsetX, 2.0);
}

TEST_F(GeometrySelfCalibrationTest, ImageCostsPreferTheTruth) {
  TESSARIN_REQUIRE_GL();
  // Each cost is better at the true offset than 2 mm to either side, in its own direction. Total variation
  // is higher at the truth: an offset error over a full circle blurs the edges, so minimising it would
  // walk away from the truth.
  struct Case {
    GeometrySelfCalibration::Mode mode;
    bool minimised;
  };
  Case const cases[] = {
      {GeometrySelfCalibration::Residual2D, true},
      {GeometrySelfCalibration::Sharpness3D, false},
      {GeometrySelfCalibration::LocalNCC2D, false},
      {GeometrySelfCalibration::IsotropicTotalVariation, false},
  };
  for (Case const& k : cases) {
    GeometrySelfCalibration c(*s_scan, nullptr);
    smallGrid(c);
    c.p_mode = k.mode;
    EXPECT_EQ(GeometrySelfCalibration::minimises(k.mode), k.minimised);
    EXPECT_EQ(bool(c.optimizer()->minimize.value()), k.minimised);
    ConeBeamGeometry const truth = scanGeometry();
    double x[17];
    std::copy(truth.parameters(), truth.parameters() + 17, x);
    double const atTruth = c.evaluate(17, x, nullptr);
    for (double off : {-2.0, 2.0}) {
      x[4] = off;
      double const v = c.evaluate(17, x, nullptr);
      if (k.minimised) EXPECT_LT(atTruth, v) << int(k.mode) << " " << off;
      else EXPECT_GT(atTruth, v) << int(k.mode) << " " << off;
    }
  }
}

TEST_F(GeometrySelfCalibrationTest, DebugModeLogsTheLocalNccProjections) {
  TESSARIN_REQUIRE_GL();
  // With "debugMode" the local-NCC cost hands its forward projections to the data logger as "DRR": one
  // frame per measured shot, bright where the phantom is. Without it nothing is logged.
  DataLogger::setEnabled(true);
  DataLogger::clear();
  for (bool debug : {false, true}) {
    GeometrySelfCalibration c(*s_scan, nullptr);
    smallGrid(c);
    c.p_mode = GeometrySelfCalibration::LocalNCC2D;
    c.p_debugMode = debug;
    c.evaluate(0, nullptr, nullptr);
    auto entries = DataLogger::takeEntries();
    ASSERT_EQ(entries.size(), debug ? 1u : 0u);
    if (!debug) continue;
    EXPECT_EQ(entries[0].name, "DRR");
    ASSERT_EQ(entries[0].images->size(), kFrames);
    SharedImage const& drr = *entries[0].images->get(0);
    EXPECT_EQ(drr.descriptor().width(), s_scan->get(0)->descriptor().width());
    EXPECT_EQ(drr.descriptor().pixelType(), PixelType::Float);
    EXPECT_GT(drr.mem()->valueAt(drr.descriptor().width() / 2, drr.descriptor().height() / 2, 0, 0), 0.0);
  }
  DataLogger::setEnabled(false);
}

TEST_F(GeometrySelfCalibrationTest, SharpnessAndLocalNccMoveTowardsTheTruth) {
  TESSARIN_REQUIRE_GL();
  for (auto mode : {GeometrySelfCalibration::Sharpness3D, GeometrySelfCalibration::LocalNCC2D}) {
    geometry() = scanGeometry();
    geometry().detOffsetX = 2.0;
    GeometrySelfCalibration c(*s_scan, nullptr);
    smallGrid(c);
    c.p_mode = mode;
    auto opt = c.optimizer();
    opt->setSelection([] {
      std::vector<bool> s(17, false);
      s[4] = s[5] = true;
      return s;
    }());
    opt->maxEval = 20;
    c.compute();
    ASSERT_EQ(c.status(), Algorithm::Success) << int(mode);
    EXPECT_LT(std::abs(geometry().detOffsetX), 1.0) << int(mode);
  }
}

TEST_F(GeometrySelfCalibrationTest, FailuresScoreTheWorstValue) {
  TESSARIN_REQUIRE_GL();
  // A reference volume on another grid: the 3-D modes cannot compare.
  auto other = std::make_unique<SharedImageSet>();
  other->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 8), 1))));
  for (auto mode : {GeometrySelfCalibration::Residual3D, GeometrySelfCalibration::LocalNCC3D}) {
    GeometrySelfCalibration c(*s_scan, other.get());
    smallGrid(c);
    c.p_mode = mode;
    Log::ScopedCapture capture;
    double const v = c.evaluate(0, nullptr, nullptr);
    if (mode == GeometrySelfCalibration::Residual3D) EXPECT_EQ(v, std::numeric_limits<double>::infinity());
    else EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(capture->containsText("not compatible"));
  }
  // A 3-D mode without reference volume is refused before any work.
  GeometrySelfCalibration c(*s_scan, nullptr);
  c.p_mode = GeometrySelfCalibration::Residual3D;
  c.compute();
  EXPECT_EQ(c.status(), Algorithm::UnusableInput);
}

TEST(GeometrySelfCalibrationSetup, DefaultOptimiserAndModes) {
  registerFrameworkOnce();
  auto scan = shots(trueGeometry(), 2, 8, 8);
  scan->setModality(Data::XRAY);
  GeometrySelfCalibration c(*scan, nullptr);
  auto opt = c.optimizer();
  ASSERT_EQ(opt->dimension(), 17);
  std::vector<int> free;
  for (int i = 0; i < 17; ++i)
    if (opt->selection()[std::size_t(i)]) free.push_back(i);
  EXPECT_EQ(free, (std::vector<int>{4, 5, 6, 15, 16}));
  EXPECT_TRUE(opt->minimize.value());
  EXPECT_EQ(c.p_mode.attribute("values").value_or(""), "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D");
  ImageDescriptorWorld const& d = c.getReconAlgorithm()->volumeDescriptor();
  EXPECT_EQ(d.size(), Eigen::Vector3i(128, 128, 128));

  DataList one;
  one.add(scan.get());
  EXPECT_TRUE(GeometrySelfCalibration::createCompatible(one, nullptr));
  auto vol = std::make_unique<SharedImageSet>();
  vol->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(16, 16, 16), 1))));
  vol->setModality(Data::CT);
  DataList two;
  two.add(scan.get());
  two.add(vol.get());
  Algorithm* made = nullptr;
  ASSERT_TRUE(GeometrySelfCalibration::createCompatible(two, &made));
  std::unique_ptr<Algorithm> owned(made);
  auto* withVolume = dynamic_cast<GeometrySelfCalibration*>(made);
  ASSERT_TRUE(withVolume);
  EXPECT_EQ(withVolume->p_mode.attribute("values").value_or(""),
            "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D, LocalNCC3D, Residual3D");
  EXPECT_EQ(withVolume->getReconAlgorithm()->volumeDescriptor().size(), Eigen::Vector3i(16, 16, 16));
}

}  // namespace geometry_self_calibration_test
