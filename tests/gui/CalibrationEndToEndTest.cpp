// A bead-phantom sweep simulated and calibrated in the workstation's panels (offscreen, llvmpipe): the
// simulation made by its menu id, given its frames, beads and arc in its panel's own editors and computed by
// its panel's Compute button, the calibration panel given the
// same phantom configuration from its list and run by its Run button. The calibrated sources and detector
// centres are compared with the C-arm written out in closed form, up to the rigid move the panel's device
// alignment makes. Small frames, few of them; beads small enough for the helix's height step, and a matching
// threshold above their largest motion between frames.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <QComboBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>

#include <cmath>
#include <numbers>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/GuiFixtures.h"
#include "plugin/CTAlgorithmFactory.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT::CalibrationEndToEndCases {
namespace {

constexpr int kFrames = 12;
constexpr int kSize = 400;
constexpr double kPixel = 400.0 / kSize;
constexpr double kSdd = 1200, kSpd = 700, kRange = 60;
constexpr double kDeg = std::numbers::pi / 180;

Eigen::Vector3d radial(int j) {
  double const a = kRange * j / (kFrames - 1) * kDeg;
  return {std::sin(a), std::cos(a), 0};
}

/// Largest distance between `b` and `a` moved rigidly onto it by least squares.
double rigidResidual(std::vector<Eigen::Vector3d> const& a, std::vector<Eigen::Vector3d> const& b) {
  Eigen::Vector3d ca = Eigen::Vector3d::Zero(), cb = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < a.size(); ++i) {
    ca += a[i];
    cb += b[i];
  }
  ca /= double(a.size());
  cb /= double(b.size());
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < a.size(); ++i) H += (a[i] - ca) * (b[i] - cb).transpose();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
  D(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1 : 1;
  Eigen::Matrix3d const R = svd.matrixV() * D * svd.matrixU().transpose();
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, (R * (a[i] - ca) + cb - b[i]).norm());
  return worst;
}

class CalibrationEndToEnd : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    GuiTest::qtApp();
    s_settings = new QTemporaryDir;
    QtHelpers::useSettingsFolder(s_settings->path());
  }
  static void TearDownTestSuite() {
    delete s_settings;
    ShaderRepositoryTest::TearDownTestSuite();
  }
  static inline QTemporaryDir* s_settings = nullptr;
};

TEST_F(CalibrationEndToEnd, SimulatedSweepCalibratesInThePanels) {
  TESSARIN_REQUIRE_GL();
  QSettings().clear();
  MainWindowBase window;
  CTAlgorithmFactory factory;
  std::unique_ptr<Algorithm> made = factory.instantiateAlgorithm("CT.ConeBeamCalibrationSimulationAlgorithm", DataList{});
  auto* sim = dynamic_cast<ConeBeamCalibrationSimulationAlgorithm*>(made.get());
  ASSERT_NE(sim, nullptr);
  CTAlgorithmControllerFactory controllers;
  std::unique_ptr<AlgorithmController> simPanel(controllers.create(sim));
  auto* simController = dynamic_cast<ConeBeamCalibrationSimulationAlgorithmController*>(simPanel.get());
  ASSERT_NE(simController, nullptr);
  simController->init();
  // docs/calibration.md's values, set in the simulation's panel as a user sets them: the sweep's frames,
  // distortion and beads in their groups, the arc in the geometry editor beside it.
  struct Entry {
    char const* path;
    char const* value;
  };
  for (Entry const& e : {Entry{"phantomConfiguration", "Veterinary 121.8 CCW"}, Entry{"seed", "11"},
                         Entry{"phantomNoiseStd", "0"}, Entry{"Projections/width", "400"},
                         Entry{"Projections/height", "400"}, Entry{"Projections/numberOfFrames", "12"},
                         Entry{"Distortion/addCameraDistortion", "false"}, Entry{"Phantom/markerRadius", "1.4"}}) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(GuiTest::setInPanel(*simController->propertiesWidget(), e.path, e.value));
  }
  ASSERT_NE(simController->geometryController(), nullptr);
  auto* arc = simController->geometryController()->findChild<QDoubleSpinBox*>("doubleSpinBoxGeomAR");
  ASSERT_NE(arc, nullptr);
  arc->setValue(kRange);
  {
    Properties p;
    sim->configuration(&p);
    ASSERT_NE(p.subProperties("Projections"), nullptr);
    EXPECT_EQ(p.subProperties("Projections")->get<int>("numberOfFrames"), kFrames) << "the frame count typed into the panel";
  }
  ASSERT_NE(simController->computeButton(), nullptr);
  {
    Log::ScopedCapture quiet;
    simController->computeButton()->click();
  }
  ASSERT_EQ(sim->status(), Algorithm::Success) << simController->lastFailure();
  SharedImageSet* sweep = simController->distortedSet();
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->size(), kFrames);

  QTemporaryDir folder;
  sweep->properties()->setParam("filename", folder.path().toStdString() + "/sweep.tsr");
  ConeBeamCalibration calibration(sweep);
  ConeBeamCalibrationController panel(&calibration);
  {
    Log::ScopedCapture log;
    panel.init();
    // Nothing of an earlier run lies beside the sweep: nothing to complain about.
    for (auto const& r : log->records()) EXPECT_NE(r.level, Log::Error) << r.message;
  }
  auto& u = panel.ui();
  // Picked from the list: a text typed into the editable box without Return picks nothing.
  u.comboBoxPhantomConfiguration->setCurrentIndex(u.comboBoxPhantomConfiguration->findText("Veterinary 121.8 CCW"));
  ASSERT_EQ(u.comboBoxPhantomConfiguration->currentText().toStdString(), "Veterinary 121.8 CCW");
  EXPECT_EQ(calibration.phantomPoints(), ConeBeamCalibration::helixPoints({24, false, -4.5, 15, 121.8, false, false}));
  u.doubleSpinBoxPixelSize->setValue(kPixel);
  u.doubleSpinBoxMinDiameter->setValue(3);
  u.spinBoxMatchingThreshold->setValue(15);
  if (u.checkBoxOptimizePoints->isChecked()) u.checkBoxOptimizePoints->click();
  // A message box would wait for a click: the panel's messages go into the failure text instead.
  std::string said;
  panel.showMessage = [&](int, QString const&, QString const& text) { said += text.toStdString() + "\n"; };
  {
    Log::ScopedCapture log;
    u.pushButtonRun->click();
    for (auto const& r : log->records()) said += r.message + "\n";
    std::vector<std::vector<PointInfo>> points;
    calibration.imagePoints(points);
    int tracks = 0;
    for (auto const& frame : points)
      for (auto const& q : frame) tracks = std::max(tracks, q.trackId + 1);
    ASSERT_EQ(tracks, 24) << said;
    ASSERT_FALSE(log->containsText("Calibration failed")) << said;
    ASSERT_EQ(calibration.rotations().size(), std::size_t(kFrames)) << said;
  }
  // The panel's run fits the C-arm model too.
  auto const& d = calibration.deviceParameters();
  EXPECT_NEAR(d.sourceDetDistance, kSdd, 2);
  EXPECT_NEAR(d.sourcePatDistance, kSpd, 2);
  EXPECT_NEAR(std::abs(d.angleRange), kRange, 0.1);
  EXPECT_LT(calibration.meanReprojectionError(), 0.3);
  std::vector<Eigen::Vector3d> found, truth;
  for (int j = 0; j < kFrames; ++j) {
    Eigen::Matrix3d const& K = calibration.intrinsics();
    Eigen::Matrix3d const& R = calibration.rotations()[j];
    Eigen::Vector3d const& t = calibration.translations()[j];
    Eigen::Vector3d const source = -R.transpose() * t;
    Eigen::Vector3d const ray = R.transpose() * (K.inverse() * Eigen::Vector3d((kSize - 1) * 0.5, (kSize - 1) * 0.5, 1));
    found.push_back(source);
    found.push_back(source + ray * K(0, 0) * kPixel);
    truth.push_back(kSpd * radial(j));
    truth.push_back(-(kSdd - kSpd) * radial(j));
  }
  // docs/calibration.md, for this sweep: sources within 1.1 mm.
  EXPECT_LT(rigidResidual(found, truth), 1.1);
  // The results went beside the sweep.
  EXPECT_TRUE(Filesystem::isFile(folder.path().toStdString() + "/P.txt"));
}

}  // namespace
}  // namespace Tessarin::CT::CalibrationEndToEndCases
