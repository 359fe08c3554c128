// Auto-focus motion compensation on llvmpipe: the ellipsoid phantom scanned over a full circle with a 2 mm
// jump of the patient halfway through (frames 45.. shifted in x), reconstructed by FDK. A block motion
// model whose middle control point is free must find the jump: the reconstruction gets sharper and the
// corners move by at least half less against the true motion.
#include "registration/AutoFocusMotionCompensationAlgorithm.h"
#include "registration/GeometrySelfCalibration.h"

#include "Lib/DataList.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Optimizer.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "support/ShaderRepositoryTest.h"
#include "EllipsoidPhantom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::test;

namespace {

constexpr int kFrames = 90;

Eigen::Matrix4d jump(int f) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  if (f >= kFrames / 2) m(0, 3) = 2.0;
  return m;
}

std::unique_ptr<SharedImageSet> movedScan() {
  ConeBeamGeometry g = trueGeometry();
  g.angleRange = 360.0 * (kFrames - 1) / kFrames;
  g.framePars.resize(kFrames);
  for (int f = 0; f < kFrames; ++f) g.framePars.setIsoMatrix(f, jump(f));
  auto scan = shots(g, kFrames, 64, 64);
  scan->setModality(Data::XRAY);
  // The scan as it was recorded: without the motion.
  ConeBeamGeometry& recorded = ConeBeamMetadata::get(*scan)->geometry();
  for (int f = 0; f < kFrames; ++f) recorded.framePars.setIsoMatrix(f, Eigen::Matrix4d::Identity());
  return scan;
}

double meanCornerError(ConeBeamFramePars const& pars) {
  double sum = 0;
  for (int f = 0; f < kFrames; ++f)
    for (int c = 0; c < 8; ++c) {
      Eigen::Vector4d const corner(c & 1 ? 40 : -40, c & 2 ? 40 : -40, c & 4 ? 40 : -40, 1);
      sum += (pars.isoMatrix(f) * corner - jump(f) * corner).norm();
    }
  return sum / (8 * kFrames);
}

class AutoFocusMotionCompensationTest : public Tessarin::Test::ShaderRepositoryTest {};

TEST_F(AutoFocusMotionCompensationTest, FindsAMidScanShift) {
  TESSARIN_REQUIRE_GL();
  registerFrameworkOnce();
  auto scan = movedScan();
  AutoFocusMotionCompensationAlgorithm a(*scan);
  smallGrid(a);
  // Control points at 0, 0.5 and 1: the first at rest, the last repeating the middle one, piecewise constant.
  a.p_numControlPoints = 3;
  a.p_blockMode = true;
  a.motionModel().p_useFirstControlPoint = false;
  a.motionModel().p_linkLastCPWithPrevious = true;
  a.optimizer()->maxEval = 40;
  ConeBeamFramePars& pars = ConeBeamMetadata::get(*scan)->geometry().framePars;
  double const errorBefore = meanCornerError(pars);
  double const sharpBefore = a.evaluate(0, nullptr, nullptr);
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  EXPECT_GT(a.optimizer()->bestCost(), sharpBefore);
  EXPECT_LT(meanCornerError(pars), 0.5 * errorBefore);
  EXPECT_NEAR(a.evaluate(0, nullptr, nullptr), a.optimizer()->bestCost(), 1e-6 * std::abs(a.optimizer()->bestCost()));

  a.resetTrajectory();
  for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(pars.isoMatrix(f).isIdentity(1e-12)) << f;
}

// A run starts from the motion the geometry already holds (the model fitted to it), in either motion mode;
// with a single evaluation the result is that start. A ramp of tx = f mm is exact for two control points.
TEST_F(AutoFocusMotionCompensationTest, StartsFromTheMotionTheGeometryHolds) {
  TESSARIN_REQUIRE_GL();
  registerFrameworkOnce();
  constexpr int kRampFrames = 6;
  auto ramp = [](int f) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = f;
    return m;
  };
  for (auto mode : {AutoFocusMotionCompensationAlgorithm::RigidIso, AutoFocusMotionCompensationAlgorithm::RigidSourceDetector}) {
    SCOPED_TRACE(int(mode));
    auto scan = shots(trueGeometry(), kRampFrames, 16, 16);
    ConeBeamFramePars& pars = ConeBeamMetadata::get(*scan)->geometry().framePars;
    pars.resize(kRampFrames);
    for (int f = 0; f < kRampFrames; ++f) {
      if (mode == AutoFocusMotionCompensationAlgorithm::RigidIso) pars.setIsoMatrix(f, ramp(f));
      else pars.setDetMatrix(f, ramp(f));
    }
    AutoFocusMotionCompensationAlgorithm a(*scan);
    smallGrid(a);
    a.p_motionMode = mode;
    a.p_numControlPoints = 2;
    a.optimizer()->maxEval = 1;
    a.compute();
    ASSERT_EQ(a.status(), Algorithm::Success);
    for (int f = 0; f < kRampFrames; ++f) {
      Eigen::Matrix4d const moved = mode == AutoFocusMotionCompensationAlgorithm::RigidIso ? pars.isoMatrix(f) : pars.detMatrix(f);
      Eigen::Matrix4d const still = mode == AutoFocusMotionCompensationAlgorithm::RigidIso ? pars.detMatrix(f) : pars.isoMatrix(f);
      EXPECT_TRUE(moved.isApprox(ramp(f), 1e-9)) << f << "\n" << moved;
      EXPECT_TRUE(still.isIdentity(1e-12)) << f;  // the other kind of matrix is not touched
    }
    a.resetTrajectory();
    for (int f = 0; f < kRampFrames; ++f) {
      EXPECT_TRUE(pars.isoMatrix(f).isIdentity(1e-12)) << f;
      EXPECT_TRUE(pars.detMatrix(f).isIdentity(1e-12)) << f;
    }
  }
}

TEST(MotionModelFit, LeastSquaresOverTheFramePoses) {
  auto translation = [](int axis, double v) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(axis, 3) = v;
    return m;
  };
  // Linear between three points at 0, 0.5, 1: frames at t = f / 4 with tx = 2 t give the points 0, 1, 2.
  MotionModel linear(5);
  linear.p_numControlPoints = 3;
  std::vector<Eigen::Matrix4d> ramp;
  for (int f = 0; f < 5; ++f) ramp.push_back(translation(0, f / 2.0));
  std::vector<double> x = linear.fit(ramp);
  ASSERT_EQ(x.size(), 18u);
  for (int i = 0; i < 18; ++i) EXPECT_NEAR(x[std::size_t(i)], i == 6 ? 1.0 : i == 12 ? 2.0 : 0.0, 1e-9) << i;
  for (int f = 0; f < 5; ++f) EXPECT_TRUE(linear.matrices()[std::size_t(f)].isApprox(ramp[std::size_t(f)], 1e-12)) << f;

  // Piecewise constant over two points: frames 0..2 share point 0 (their mean), frame 3 has point 1.
  MotionModel block(4);
  block.p_numControlPoints = 2;
  block.p_blockMode = true;
  x = block.fit({translation(2, 1), translation(2, 2), translation(2, 3), translation(2, 10)});
  ASSERT_EQ(x.size(), 12u);
  EXPECT_NEAR(x[2], 2.0, 1e-9);
  EXPECT_NEAR(x[8], 10.0, 1e-9);

  // Free inner locations start evenly spaced; a count other than the frames' is refused.
  MotionModel located(3);
  located.p_numControlPoints = 4;
  located.p_optimizeCPPositions = true;
  x = located.fit(std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity()));
  ASSERT_EQ(x.size(), 26u);
  EXPECT_NEAR(x[24], 1.0 / 3, 1e-12);
  EXPECT_NEAR(x[25], 2.0 / 3, 1e-12);
  EXPECT_TRUE(located.fit(std::vector<Eigen::Matrix4d>(2, Eigen::Matrix4d::Identity())).empty());
}

TEST(AutoFocusMotionCompensation, CornerPenaltyAndRefusals) {
  registerFrameworkOnce();
  // Identical matrices: no penalty; one jump of 3 mm between two frames moves each of 8 corners by 3.
  std::vector<Eigen::Matrix4d> still(4, Eigen::Matrix4d::Identity());
  EXPECT_EQ(AutoFocusMotionCompensationAlgorithm::cornerMotion(still, Eigen::Vector3d(10, 20, 30)), 0.0);
  std::vector<Eigen::Matrix4d> moved = still;
  for (int f = 2; f < 4; ++f) moved[std::size_t(f)](1, 3) = 3.0;
  EXPECT_NEAR(AutoFocusMotionCompensationAlgorithm::cornerMotion(moved, Eigen::Vector3d(10, 20, 30)), 24.0, 1e-12);
  // A rotation of 90 degrees about z moves the corner (h, h, z) by sqrt(2) * sqrt(2) * h.
  double const quarter[6] = {0, 0, 0, 0, 0, 90};
  std::vector<Eigen::Matrix4d> turned{Eigen::Matrix4d::Identity(), Pose::eulerToMat(quarter)};
  EXPECT_NEAR(AutoFocusMotionCompensationAlgorithm::cornerMotion(turned, Eigen::Vector3d(1, 1, 1)), 8 * 2.0, 1e-9);

  // A frame count other than the model's is refused, not read past the model.
  auto scan = shots(trueGeometry(), 4, 8, 8);
  scan->setModality(Data::XRAY);
  AutoFocusMotionCompensationAlgorithm a(*scan);
  scan->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  a.compute();
  EXPECT_EQ(a.status(), Algorithm::UnusableInput);
  EXPECT_EQ(a.evaluate(0, nullptr, nullptr), -std::numeric_limits<double>::infinity());

  DataList two;
  two.add(scan.get());
  two.add(scan.get());
  EXPECT_FALSE(AutoFocusMotionCompensationAlgorithm::createCompatible(two, nullptr));
  DataList one;
  one.add(scan.get());
  EXPECT_TRUE(AutoFocusMotionCompensationAlgorithm::createCompatible(one, nullptr));
}

TEST(AutoFocusMotionCompensation, SharpnessKeysHiddenByMode) {
  registerFrameworkOnce();
  auto scan = shots(trueGeometry(), 3, 8, 8);
  scan->setModality(Data::XRAY);
  AutoFocusMotionCompensationAlgorithm a(*scan);
  struct Case {
    AutoFocusMotionCompensationAlgorithm::Mode mode;
    bool thresholds;
    char const* enable;
    char const* bounds;
  } const cases[] = {
      {AutoFocusMotionCompensationAlgorithm::IsotropicTotalVariation, true, "1", "1"},
      {AutoFocusMotionCompensationAlgorithm::Sharpness3D, false, "0", "1"},
      {AutoFocusMotionCompensationAlgorithm::Sharpness3D, true, "0", "0"},
  };
  auto hidden = [](Properties const& p, char const* key) {
    for (auto const& at : p.paramAttributes(key))
      if (at.name == "hidden") return at.value;
    return std::string("absent");
  };
  for (Case const& c : cases) {
    a.p_mode = c.mode;
    a.p_enableThresholds = c.thresholds;
    Properties p;
    a.configuration(&p);
    EXPECT_EQ(hidden(p, "enableThresholds"), c.enable) << int(c.mode) << c.thresholds;
    for (char const* key : {"sharpnessMinIntensity", "sharpnessMaxIntensity", "sharpnessBorder"})
      EXPECT_EQ(hidden(p, key), c.bounds) << key << " " << int(c.mode) << c.thresholds;
  }
}

TEST(RegistrationAlgorithms, ConfigurationRoundTrip) {
  registerFrameworkOnce();
  auto scan = shots(trueGeometry(), 3, 8, 8);
  scan->setModality(Data::XRAY);
  struct Case {
    char const* name;
    std::function<std::unique_ptr<Algorithm>()> make;
    std::function<void(Algorithm&)> change;
  };
  Case const cases[] = {
      {"AutoFocus", [&] { return std::make_unique<AutoFocusMotionCompensationAlgorithm>(*scan); },
       [](Algorithm& a) {
         auto& m = dynamic_cast<AutoFocusMotionCompensationAlgorithm&>(a);
         m.p_mode = AutoFocusMotionCompensationAlgorithm::IsotropicTotalVariation;
         m.p_regWeight = 0.25;
         m.p_poseParameterSelection = std::vector<bool>{false, true, true, true, false, false};
       }},
      {"GeometrySelfCalibration", [&] { return std::make_unique<GeometrySelfCalibration>(*scan, nullptr); },
       [](Algorithm& a) {
         auto& m = dynamic_cast<GeometrySelfCalibration&>(a);
         m.p_mode = GeometrySelfCalibration::LocalNCC2D;
         m.p_enableThresholds = true;
         m.p_sharpnessBorder = 0.125;
         m.optimizer()->maxEval = 33;
       }},
  };
  for (Case const& c : cases) {
    auto a = c.make();
    c.change(*a);
    Properties p;
    a->configuration(&p);
    auto b = c.make();
    b->configure(&p);
    Properties q;
    b->configuration(&q);
    EXPECT_EQ(q, p) << c.name;
  }
}

}  // namespace
