// The whole calibration on a sweep drawn from first principles (BeadSweep.h): extraction, tracking, poses,
// bundle adjustment and alignment must give back the drawn geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "BeadSweep.h"
#include "Core/Filesystem.h"
#include "Core/Properties.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "geometry/ConeBeamGeometry.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

Properties sweepConfig(Testing::BeadSweep const& sweep, std::string const& folder) {
  Properties p = sweep.calibrationKeys();
  // Beads move up to 15 px between frames of this sweep.
  p.setParam("pointExtractionMatchingThreshold", 25);
  p.setParam("outputFolder", folder);
  // The drawn phantom is exact. With free bead positions the principal point is not observable on this narrow
  // field (a shift of it, a pitch of every frame and a shear of the beads reproject alike), which no similarity
  // alignment removes; a known phantom pins it.
  p.setParam("optimizePoints", false);
  return p;
}

class CalibrationSweep : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_sweep.missing = {{20, 3}, {20, 8}, {61, 0}, {61, 11}};
    s_set = s_sweep.draw(5).release();
    s_folder = Filesystem::createTemporaryDirectory("calibration-sweep");
    s_calibration = new ConeBeamCalibration(s_set);
    Properties config = sweepConfig(s_sweep, s_folder);
    s_calibration->configure(&config);
    s_calibration->compute();
  }
  static void TearDownTestSuite() {
    delete s_calibration;
    delete s_set;
    Filesystem::removeAll(s_folder);
  }
  static Testing::BeadSweep s_sweep;
  static SharedImageSet* s_set;
  static ConeBeamCalibration* s_calibration;
  static std::string s_folder;
};

Testing::BeadSweep CalibrationSweep::s_sweep;
SharedImageSet* CalibrationSweep::s_set = nullptr;
ConeBeamCalibration* CalibrationSweep::s_calibration = nullptr;
std::string CalibrationSweep::s_folder;

TEST_F(CalibrationSweep, EveryDrawnBeadIsFoundOnItsPhantomTrack) {
  ASSERT_EQ(s_calibration->status(), Algorithm::Success);
  std::vector<std::vector<PointInfo>> points;
  s_calibration->imagePoints(points);
  ASSERT_EQ(points.size(), 90u);
  auto const phantom = s_sweep.phantom();
  for (int j = 0; j < s_sweep.frames; ++j) {
    std::size_t drawn = 0;
    for (int b = 0; b < s_sweep.beads; ++b) {
      if (s_sweep.missing.count({j, b})) continue;
      ++drawn;
      Eigen::Vector2d const truth = s_sweep.project(j, phantom[static_cast<std::size_t>(b)]);
      PointInfo const* found = nullptr;
      for (auto const& p : points[static_cast<std::size_t>(j)])
        if (p.trackId == b) found = &p;
      ASSERT_NE(found, nullptr) << "frame " << j << " bead " << b;
      double const d = std::hypot(found->x - truth.x(), found->y - truth.y());
      EXPECT_LT(d, 0.15) << "frame " << j << " bead " << b;
    }
    EXPECT_EQ(points[static_cast<std::size_t>(j)].size(), drawn) << "frame " << j;
  }
}

// The bounds on the geometry of a calibrated sweep; the principal point only where it is observable.
void expectDrawnGeometry(ConeBeamCalibration const& c, Testing::BeadSweep const& sweep, bool principalPoint) {
  EXPECT_LE(c.meanReprojectionError(), 0.2);
  Eigen::Matrix3d const K = c.intrinsics(), Ktrue = sweep.K();
  EXPECT_NEAR(K(0, 0) / Ktrue(0, 0), 1.0, 1e-3);
  if (principalPoint) {
    EXPECT_NEAR(K(0, 2), Ktrue(0, 2), 1.0);
    EXPECT_NEAR(K(1, 2), Ktrue(1, 2), 1.0);
  }
  auto const& R = c.rotations();
  auto const& t = c.translations();
  ASSERT_EQ(R.size(), static_cast<std::size_t>(sweep.frames));
  double const pixel = sweep.pixelSize;
  auto detectorCentre = [&](Eigen::Matrix3d const& k, Eigen::Matrix3d const& r, Eigen::Vector3d const& s) {
    Eigen::Vector3d const ray = ((k * r).inverse() * Eigen::Vector3d(sweep.width / 2.0, sweep.height / 2.0, 1)).normalized();
    return Eigen::Vector3d(-r.transpose() * s + ray * (k(0, 0) * pixel));
  };
  for (int j = 0; j < sweep.frames; ++j) {
    auto const k = static_cast<std::size_t>(j);
    Eigen::Vector3d const source = -R[k].transpose() * t[k];
    EXPECT_LT((source - sweep.source(j)).norm(), 0.5) << "frame " << j;
    Eigen::Vector3d const detector = detectorCentre(K, R[k], t[k]);
    Eigen::Vector3d const truth = detectorCentre(Ktrue, sweep.rotation(j), sweep.translation(j));
    EXPECT_LT((detector - truth).norm(), 1.5) << "frame " << j;
    Eigen::Matrix3d const roll = R[k] * sweep.unrolledRotation(j).transpose();
    EXPECT_NEAR(std::atan2(roll(1, 0), roll(0, 0)) * 180 / M_PI, sweep.detectorRoll, 0.05) << "frame " << j;
  }
  auto stats = c.computeStatistics();
  ASSERT_TRUE(stats);
  for (double step : stats->sourceAngleSteps) EXPECT_NEAR(step, sweep.range / (sweep.frames - 1), 0.05);
}

TEST_F(CalibrationSweep, RecoversTheDrawnGeometry) {
  ASSERT_EQ(s_calibration->status(), Algorithm::Success);
  expectDrawnGeometry(*s_calibration, s_sweep, true);
}

TEST_F(CalibrationSweep, FreeBeadPositionsGiveTheSameProjections) {
  // The same tracked points with the bead positions free (the default): every bound but the principal point,
  // which trades against a pitch of all frames and is not observable on this narrow field.
  ASSERT_EQ(s_calibration->status(), Algorithm::Success);
  // On a set of its own, so the fixture's geometry stays that of the first run.
  auto blank = std::make_unique<SharedImageSet>();
  for (int j = 0; j < s_sweep.frames; ++j) blank->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(s_set->mem(j)->clone())));
  CT::Utils::makeConeBeamData(*blank).p_i0.setValue(1);
  ConeBeamCalibration free(blank.get());
  Properties config = sweepConfig(s_sweep, "");
  config.setParam("optimizePoints", true);
  free.configure(&config);
  std::vector<std::vector<PointInfo>> points;
  s_calibration->imagePoints(points);
  free.setImagePoints(points);
  ASSERT_TRUE(free.run(nullptr));
  expectDrawnGeometry(free, s_sweep, false);
  // The beads were moved and aligned back onto the phantom.
  auto const phantom = s_sweep.phantom();
  for (std::size_t b = 0; b < phantom.size(); ++b) EXPECT_LT((free.objectPoints()[b] - phantom[b]).norm(), 0.5) << b;
}

TEST_F(CalibrationSweep, WritesTheResultFilesAndTheGeometry) {
  ASSERT_EQ(s_calibration->status(), Algorithm::Success);
  for (char const* name : {"points.txt", "phantom.txt", "P.txt", "K.txt", "R.txt", "t.txt", "X.txt", "info.txt"})
    EXPECT_TRUE(Filesystem::isFile(Filesystem::joinPath(s_folder, name))) << name;
  // No device fit was asked for: no file of placeholder device parameters.
  EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(s_folder, "deviceParameters.xml")));
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*s_set)->geometry();
  EXPECT_TRUE(g.useMatrices);
  EXPECT_EQ(g.projectionMatrices.size(), 90u);
  EXPECT_DOUBLE_EQ(g.detSizeX, 1024 * 0.3);
  // A drawn bead lands where the stored OpenGL matrices put it.
  auto const phantom = s_sweep.phantom();
  for (int j : {0, 45, 89}) {
    Eigen::Vector4d const clip = g.projectionMatrices[static_cast<std::size_t>(j)] *
                                 g.modelViewMatrices[static_cast<std::size_t>(j)] * phantom[5].homogeneous();
    Eigen::Vector2d const ndc = clip.head<2>() / clip.w();
    Eigen::Vector2d const pixel((ndc.x() + 1) * 1024 / 2 - 0.5, (1 - ndc.y()) * 768 / 2 - 0.5);
    EXPECT_LT((pixel - s_sweep.project(j, phantom[5])).norm(), 0.5) << "frame " << j;
  }
}

}  // namespace
