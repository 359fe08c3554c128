// Computes the workstation runs, driven as a user drives them: a result the user has is never changed by a
// later compute that is cancelled or fails (its values, its computed state, what File > Save writes), and every
// compute shows its progress dialog at once.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSettings>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "Lib/AlgorithmFactory.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MemImage.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "app/workstation/Workstation.h"
#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Widgets/QtHelpers.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/GuiFixtures.h"
#include "gui/WorkstationFixture.h"
#include "gui/GuiRegistration.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "sdk/Widgets/DrawnText.h"
#include "support/ShaderRepositoryTest.h"
#include "Widgets/PlotView.h"
#include "Widgets/Views.h"

namespace Tessarin::CT {
namespace WorkstationComputeTestFile {

namespace fs = std::filesystem;

class WorkstationComputeTest : public GuiTest::WorkstationFixture {
protected:
  static void SetUpTestSuite() {
    WorkstationFixture::SetUpTestSuite();
    // The cone-beam data component, as the plug-in registers it: the menu tries sample projections with it.
    Registration::registerDataComponents();
    s_settings = new QTemporaryDir;
    QtHelpers::useSettingsFolder(s_settings->path());
  }
  static void TearDownTestSuite() {
    delete s_settings;
    s_settings = nullptr;
    WorkstationFixture::TearDownTestSuite();
  }
  bool shownAsComputed(Data const* d) {
    m_window->refreshDataList();
    return panel()->item(rowOf(d))->text().toStdString().find("(not computed)") == std::string::npos;
  }

  /// The reconstruction panel on `frames` (and `grid`, when given), opened by its menu entry.
  DefaultAlgorithmController* openReconstruction(std::vector<Data*> const& inputs) {
    std::vector<int> rows;
    for (Data* d : inputs) rows.push_back(rowOf(d));
    selectRows(rows);
    std::size_t const before = m_window->algorithms().size();
    if (QAction* a = m_window->findChild<QAction*>("CT;CT Reconstruction")) a->trigger();
    if (m_window->algorithms().size() != before + 1) return nullptr;
    return dynamic_cast<DefaultAlgorithmController*>(m_window->controllerFor(m_window->algorithms().back()));
  }

  /// Picks a solver in the panel's choice box, as a user picks it from the list.
  static bool chooseSolver(DefaultAlgorithmController& c, char const* name) {
    auto* box = qobject_cast<QComboBox*>(c.propertiesWidget()->editor("solver"));
    if (!box || box->findText(name) < 0) return false;
    box->setCurrentIndex(box->findText(name));
    return box->currentText() == name;
  }

  /// Types a whole number into a spin box of the panel and presses Enter.
  static bool typeInto(DefaultAlgorithmController& c, std::string const& key, QString const& text) {
    auto* spin = qobject_cast<QSpinBox*>(c.propertiesWidget()->editor(key));
    if (!spin) return false;
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, text);
    QTest::keyClick(spin, Qt::Key_Return);
    spin = qobject_cast<QSpinBox*>(c.propertiesWidget()->editor(key));
    return spin && spin->value() == text.toInt();
  }

  /// File > Save of the selected set into `target`, the name typed into Qt's dialog and Enter pressed.
  bool saveByMenu(std::string const& target) {
    bool opened = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || opened) return;
      opened = true;
      typeIntoDialog(*dialog, target);
    });
    poll.start(20);
    m_window->findChild<QAction*>("save")->trigger();
    poll.stop();
    return opened;
  }

  /// Sets the reconstruction's grid in the panel's "VolumeDescriptor" group.
  static bool setGrid(DefaultAlgorithmController& c, int width, int height, int slices, char const* spacing) {
    ParameterPanel const& p = *c.propertiesWidget();
    return GuiTest::setInPanel(p, "VolumeDescriptor/width", std::to_string(width)) &&
           GuiTest::setInPanel(p, "VolumeDescriptor/height", std::to_string(height)) &&
           GuiTest::setInPanel(p, "VolumeDescriptor/slices", std::to_string(slices)) &&
           (!spacing || GuiTest::setInPanel(p, "VolumeDescriptor/spacing", spacing));
  }

  static std::vector<float> values(SharedImageSet const& set) {
    MemImage const* m = set.mem(0);
    std::vector<float> out;
    for (std::size_t i = 0; m && i < m->elementCount(); ++i) out.push_back(float(m->elementAsDouble(i)));
    return out;
  }
  static inline QTemporaryDir* s_settings = nullptr;

  void openDocumentedCalibration(ConeBeamCalibrationController*& calib);
  void runCalibration(ConeBeamCalibrationController& calib, QString const& folder, std::vector<std::string>& asked,
                      std::string& said);

  AlgorithmController* openByMenu(char const* path) {
    std::size_t const before = m_window->algorithms().size();
    if (QAction* a = m_window->findChild<QAction*>(path); a && a->isEnabled()) a->trigger();
    if (m_window->algorithms().size() != before + 1) return nullptr;
    return m_window->controllerFor(m_window->algorithms().back());
  }
};

float intensity(int f, int x, int y) {
  double const dx = x - 7.5 + 0.3 * std::cos(f * 0.7), dy = y - 5.5;
  return float(0.8 * std::exp(-(dx * dx + dy * dy) / 12.0));
}

using GuiTest::grid;

/// Clicks the running compute's Cancel once its dialog has been up for `afterMs`.
struct CancelClicker {
  DefaultAlgorithmController* controller;
  int afterMs;
  QTimer timer;
  QElapsedTimer clock;
  bool clicked = false;
  bool dialogSeen = false;
  CancelClicker(DefaultAlgorithmController* c, int ms) : controller(c), afterMs(ms) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
      QProgressDialog* dialog = controller->computeDialog();
      if (!dialog || clicked) return;
      if (!dialogSeen) clock.start();
      dialogSeen = dialogSeen || dialog->isVisible();
      if (!dialogSeen || clock.elapsed() < afterMs) return;
      if (auto* cancel = dialog->findChild<QPushButton*>()) {
        clicked = true;
        QTest::mouseClick(cancel, Qt::LeftButton);
      }
    });
    timer.start();
  }
};

// FDK into the panel's volume, then SART on the same panel, cancelled from its dialog: the volume keeps the
// FDK's values bit for bit and stays computed, and File > Save writes those values. (SART used to iterate in
// place, and the half-iterated volume was what Save wrote.)
TEST_F(WorkstationComputeTest, ASartCancelledAfterAnFdkLeavesTheFdkVolumeForSave) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(12, 16, 12, 160, 120, intensity), "projections");
  Data* start = m_window->dataModel().add(grid(0.0f), "grid");
  DefaultAlgorithmController* recon = openReconstruction({frames, start});
  ASSERT_NE(recon, nullptr) << m_window->lastError();
  SharedImageSet* out = dynamic_cast<ReconstructionAlgorithm*>(recon->algorithm())->reconstruction();
  recon->computeButton()->click();
  ASSERT_EQ(recon->algorithm()->status(), Algorithm::Success);
  std::vector<float> const fdk = values(*out);
  ASSERT_EQ(fdk.size(), 512u);
  ASSERT_GT(*std::max_element(fdk.begin(), fdk.end()), 0.0f) << "FDK reconstructed something";

  ASSERT_TRUE(chooseSolver(*recon, "SART"));
  ASSERT_TRUE(typeInto(*recon, "maxIterations", "100000"));
  CancelClicker clicker(recon, 300);
  recon->computeButton()->click();
  ASSERT_TRUE(clicker.clicked) << "the dialog's Cancel was there to click";
  EXPECT_EQ(recon->algorithm()->status(), Algorithm::Cancelled);
  EXPECT_NE(status().find("cancelled"), std::string::npos) << status();
  EXPECT_EQ(values(*out), fdk) << "the cancelled SART changed the FDK volume";
  EXPECT_TRUE(shownAsComputed(out));

  selectRows({rowOf(out)});
  QTemporaryDir dir;
  std::string const target = dir.path().toStdString() + "/fdk.tsr";
  ASSERT_TRUE(saveByMenu(target)) << "File > Save asked for no file";
  std::unique_ptr<SharedImageSet> saved = readSaved(target);
  ASSERT_TRUE(saved) << status();
  EXPECT_EQ(values(*saved), fdk);
}

// The same for a compute that fails after a success: a grid too wide for any 3-D texture cannot be made, and the
// volume of the earlier FDK stays as it was, computed, and is what Save writes; the next compute on a usable grid
// builds that grid.
TEST_F(WorkstationComputeTest, AFailedComputeAfterAnFdkLeavesTheFdkVolumeForSave) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(12, 16, 12, 160, 120, intensity), "projections");
  DefaultAlgorithmController* recon = openReconstruction({frames});
  ASSERT_NE(recon, nullptr) << m_window->lastError();
  std::string reason;
  recon->onFailure = [&reason](std::string const& r) { reason = r; };
  auto* algorithm = dynamic_cast<ReconstructionAlgorithm*>(recon->algorithm());
  SharedImageSet* out = algorithm->reconstruction();
  ASSERT_TRUE(setGrid(*recon, 8, 8, 8, "6 6 6"));
  recon->computeButton()->click();
  ASSERT_EQ(algorithm->status(), Algorithm::Success) << recon->lastFailure();
  std::vector<float> const fdk = values(*out);
  ASSERT_EQ(fdk.size(), 512u);

  ASSERT_TRUE(setGrid(*recon, 65536, 8, 8, nullptr));
  recon->computeButton()->click();
  ASSERT_NE(algorithm->status(), Algorithm::Success);
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(status().find("failed"), std::string::npos) << status();
  EXPECT_EQ(values(*out), fdk) << "the failed compute changed the FDK volume";
  EXPECT_TRUE(shownAsComputed(out));
  selectRows({rowOf(out)});
  QTemporaryDir dir;
  std::string const target = dir.path().toStdString() + "/fdk.tsr";
  ASSERT_TRUE(saveByMenu(target)) << "File > Save asked for no file";
  std::unique_ptr<SharedImageSet> saved = readSaved(target);
  ASSERT_TRUE(saved) << status();
  EXPECT_EQ(values(*saved), fdk);

  // The grid put back is the old one; a usable new grid is built by the next compute.
  ASSERT_TRUE(setGrid(*recon, 4, 4, 4, nullptr));
  recon->computeButton()->click();
  ASSERT_EQ(algorithm->status(), Algorithm::Success) << recon->lastFailure();
  EXPECT_EQ(out->mem(0)->descriptor().size(), Eigen::Vector3i(4, 4, 4));
}

// SART on a 256^3 grid spends its first seconds on set-up (the column and row sums) before any iteration: the
// dialog is up within half a second of Compute, and a Cancel clicked during the set-up ends the compute within a
// second. (The dialog used to appear with the first progress report, after the set-up, and the window took no
// click meanwhile.)
TEST_F(WorkstationComputeTest, ASartCancelledDuringItsSetUpEndsWithinASecond) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(24, 64, 48, 160, 120, intensity), "projections");
  DefaultAlgorithmController* recon = openReconstruction({frames});
  ASSERT_NE(recon, nullptr) << m_window->lastError();
  ASSERT_TRUE(setGrid(*recon, 256, 256, 256, "0.5 0.5 0.5"));
  ASSERT_TRUE(chooseSolver(*recon, "SART"));
  QElapsedTimer sinceCompute, sinceCancel;
  qint64 shownAfter = -1;
  bool clicked = false;
  // When the dialog is shown, whether or not the event loop runs then (the compute holds it between reports).
  struct ShowWatch : QObject {
    QElapsedTimer* clock;
    qint64* at;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Show && *at < 0 && o->objectName() == "computeProgress") *at = clock->elapsed();
      return false;
    }
  } showWatch;
  showWatch.clock = &sinceCompute;
  showWatch.at = &shownAfter;
  QApplication::instance()->installEventFilter(&showWatch);
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
    QProgressDialog* dialog = recon->computeDialog();
    if (clicked || !dialog || !dialog->isVisible()) return;
    if (auto* cancel = dialog->findChild<QPushButton*>()) {
      clicked = true;
      sinceCancel.start();
      QTest::mouseClick(cancel, Qt::LeftButton);
    }
  });
  watch.start();
  sinceCompute.start();
  QTest::mouseClick(recon->computeButton(), Qt::LeftButton);
  qint64 const endedAfter = clicked ? sinceCancel.elapsed() : -1;
  watch.stop();
  QApplication::instance()->removeEventFilter(&showWatch);
  ASSERT_TRUE(clicked) << "no dialog to cancel";
  EXPECT_GE(shownAfter, 0);
  EXPECT_LT(shownAfter, 500) << "the dialog came " << shownAfter << " ms after Compute";
  EXPECT_EQ(recon->algorithm()->status(), Algorithm::Cancelled);
  // The solver itself stops within a pass (tests/reconstruction/SolverSetUpCancellationTest: under 0.15 s); the
  // window sees the click only at the next report and then puts the grid back (0.2-0.45 s at load 49).
  EXPECT_LT(endedAfter, 1000) << "the compute ended " << endedAfter << " ms after Cancel";
  EXPECT_NE(status().find("cancelled"), std::string::npos) << status();
}

// Metal Artifact Reduction's threshold is 0 until the user sets one, and a Compute then fails: the window says
// why where the user looks, in the status bar and in the failure dialog, not only in the log.
TEST_F(WorkstationComputeTest, MetalArtifactReductionSaysWhyItRefusesItsDefaultThreshold) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(12, 16, 12, 160, 120, intensity), "projections");
  selectRows({rowOf(frames)});
  auto* mar = dynamic_cast<DefaultAlgorithmController*>(openByMenu("CT;Metal Artifact Reduction"));
  ASSERT_NE(mar, nullptr) << m_window->lastError();
  ASSERT_NE(mar->computeButton(), nullptr);
  ASSERT_TRUE(mar->computeButton()->isVisible());
  {
    Log::ScopedCapture quiet;
    QTest::mouseClick(mar->computeButton(), Qt::LeftButton);
  }
  processEvents();
  EXPECT_NE(mar->algorithm()->status(), Algorithm::Success);
  std::string const reason = "The threshold is not manually specified";
  EXPECT_NE(status().find("Metal Artifact Reduction failed: " + reason), std::string::npos) << status();
  QMessageBox* box = nullptr;
  for (QMessageBox* b : m_window->findChildren<QMessageBox*>("computeFailure"))
    if (b->isVisible()) box = b;
  ASSERT_NE(box, nullptr) << "no failure dialog";
  EXPECT_NE(box->informativeText().toStdString().find(reason), std::string::npos) << box->informativeText().toStdString();
  shot("mar-default-threshold");
  box->close();
}

// The menu offers an algorithm of input few users have open (surface meshes, EOS pairs) greyed, its tooltip
// naming that input, until it is open; every other entry stays offered. Open, a click on the wrong selection
// is refused with what it takes.
TEST_F(WorkstationComputeTest, EntriesWhoseInputIsNotOpenAreGreyedWithTheReason) {
  std::vector<std::string> greyed;
  for (QAction* a : m_window->findChildren<QAction*>()) {
    if (a->objectName().isEmpty() || !a->objectName().contains(';') || a->menu()) continue;
    if (a->isEnabled()) continue;
    greyed.push_back(a->objectName().toStdString());
    EXPECT_TRUE(a->toolTip().contains("needs input") && a->toolTip() == a->statusTip()) << a->toolTip().toStdString();
  }
  std::sort(greyed.begin(), greyed.end());
  EXPECT_EQ(greyed, (std::vector<std::string>{"CT;EOS 2D-3D Registration", "CT;Mesh 2D-3D Registration",
                                              "CT;Synthetic CT From Mesh"}));
  auto* fromMesh = m_window->findChild<QAction*>("CT;Synthetic CT From Mesh");
  ASSERT_NE(fromMesh, nullptr);
  EXPECT_TRUE(fromMesh->toolTip().contains("needs input that is not open: a surface mesh (an STL or OBJ file)"))
      << fromMesh->toolTip().toStdString();
  Data* mesh = m_window->dataModel().add(
      std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}},
                             std::vector<Eigen::Vector3i>{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}),
      "surface");
  EXPECT_TRUE(fromMesh->isEnabled()) << "a surface is open";
  EXPECT_FALSE(fromMesh->toolTip().contains("needs input"));
  Data* volume = m_window->dataModel().add(grid(0.0f), "grid");
  selectRows({rowOf(volume)});
  std::size_t const panels = m_window->algorithms().size();
  fromMesh->trigger();
  EXPECT_EQ(m_window->algorithms().size(), panels) << "made from a volume";
  EXPECT_NE(status().find("it accepts: a surface mesh (an STL or OBJ file)"), std::string::npos) << status();
  ASSERT_TRUE(m_window->closeData(volume));
  ASSERT_TRUE(m_window->closeData(mesh));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  EXPECT_EQ(m_window->dataModel().size(), 0u);
  EXPECT_FALSE(fromMesh->isEnabled()) << "the surface is closed again";
}

/// docs/calibration.md's window route, step by step through the menus and panels: simulates the sweep, opens
/// the calibration on it and sets what the text says, up to the Run button.
void WorkstationComputeTest::openDocumentedCalibration(ConeBeamCalibrationController*& calib) {
  QSettings().clear();
  auto* sim = dynamic_cast<DefaultAlgorithmController*>(openByMenu("CT;Cone-beam Calibration Simulation"));
  ASSERT_NE(sim, nullptr) << m_window->lastError();
  struct Entry {
    char const* path;
    char const* value;
  };
  // A fixed seed (the docs' runs tried 1 to 8 and 11): the same sweep every run.
  for (Entry const& e : {Entry{"phantomConfiguration", "Veterinary 121.8 CCW"}, Entry{"seed", "11"}, Entry{"phantomNoiseStd", "0"},
                         Entry{"Projections/width", "400"}, Entry{"Projections/height", "400"},
                         Entry{"Projections/numberOfFrames", "12"}, Entry{"Distortion/addCameraDistortion", "false"},
                         Entry{"Phantom/markerRadius", "1.4"}}) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(GuiTest::setInPanel(*sim->propertiesWidget(), e.path, e.value));
  }
  // The Phantom group shows the helix simulated: the named one's 4.5-mm height step, read-only.
  auto* step = qobject_cast<QDoubleSpinBox*>(sim->propertiesWidget()->editor("Phantom/deltaPitchZ"));
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->value(), 4.5);
  EXPECT_FALSE(step->isEnabled());
  auto* arc = m_window->findChild<QDoubleSpinBox*>("doubleSpinBoxGeomAR");
  ASSERT_NE(arc, nullptr) << "the Cone-beam Geometry panel beside it";
  arc->setValue(60);
  shot("calibration-route-1-simulation-set");
  sim->computeButton()->click();
  ASSERT_EQ(sim->algorithm()->status(), Algorithm::Success) << sim->lastFailure();
  shot("calibration-route-2-simulated");

  std::string error;
  ASSERT_TRUE(m_window->selectItems({"projections"}, error)) << error;
  calib = dynamic_cast<ConeBeamCalibrationController*>(openByMenu("CT;Cone-beam Calibration"));
  ASSERT_NE(calib, nullptr) << m_window->lastError();
  EXPECT_EQ(calib->outputFolder(), "") << "the simulated sweep lies in no folder";
  auto const& u = calib->ui();
  u.comboBoxPhantomConfiguration->setCurrentIndex(u.comboBoxPhantomConfiguration->findText("Veterinary 121.8 CCW"));
  u.doubleSpinBoxPixelSize->setValue(1);
  u.spinBoxMatchingThreshold->setValue(15);
  u.doubleSpinBoxMinDiameter->setValue(3);
  if (u.checkBoxOptimizePoints->isChecked()) u.checkBoxOptimizePoints->click();
  shot("calibration-route-3-calibration-set");
}

/// Presses the calibration's Run, answering its folder question with `folder`; what it asked for and said.
void WorkstationComputeTest::runCalibration(ConeBeamCalibrationController& calib, QString const& folder,
                                            std::vector<std::string>& asked, std::string& said) {
  calib.showMessage = [&](int, QString const&, QString const& text) { said += text.toStdString() + "\n"; };
  QtHelpers::setFileDialogHandler([&](std::string const& kind, std::string const& key, QString const&) {
    asked.push_back(kind + " " + key);
    return folder;
  });
  QTest::mouseClick(calib.ui().pushButtonRun, Qt::LeftButton);
  QtHelpers::setFileDialogHandler(nullptr);
  processEvents();
}

// docs/calibration.md's window route through the menus and panels: simulate the sweep, open the calibration on
// it, set what the text says, Run. The sweep lies in no folder, so Run asks for one; the results land there and
// the status bar names it.
// The folder is answered in Qt's own dialog as the text says, "type or pick one, then Choose": a new folder's
// name typed into it is made and takes the results (the dialog refused it, "Directory not found").
TEST_F(WorkstationComputeTest, TheDocumentedCalibrationRouteRunsInTheWindow) {
  TESSARIN_REQUIRE_GL();
  ConeBeamCalibrationController* calib = nullptr;
  openDocumentedCalibration(calib);
  ASSERT_FALSE(HasFatalFailure());
  QTemporaryDir parent;
  std::string const folder = parent.path().toStdString() + "/calibration results";
  std::string said, caption;
  calib->showMessage = [&](int, QString const&, QString const& text) { said += text.toStdString() + "\n"; };
  QTimer poll;
  int clicks = 0;
  QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    if (caption.empty()) caption = dialog->windowTitle().toStdString();
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QAbstractButton* choose = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    if (!name || !choose || ++clicks > 20) return dialog->reject();
    if (name->text().toStdString() != folder) {
      name->setFocus();
      name->clear();
      QTest::keyClicks(name, QString::fromStdString(folder));
    }
    // The name field's completion list is a popup: a click elsewhere only closes it.
    if (name->completer() && name->completer()->popup()) name->completer()->popup()->hide();
    if (name->text().toStdString() != folder) return;  // typed again at the next tick
    EXPECT_EQ(choose->text().remove('&').toStdString(), "Choose");
    QTest::mouseClick(choose, Qt::LeftButton);
  });
  poll.start(20);
  QTest::mouseClick(calib->ui().pushButtonRun, Qt::LeftButton);
  poll.stop();
  processEvents();
  shot("calibration-route-4-run");
  EXPECT_EQ(caption, "Select output folder");
  EXPECT_TRUE(said.empty()) << said;
  EXPECT_TRUE(Filesystem::isFile(folder + "/P.txt")) << status();
  EXPECT_EQ(status(), "Calibration done: results written to " + folder);
}

// A scripted compute of a panel without a Compute button of its own (the calibration's) that fails says why:
// the first error the algorithm logged, after the status (it said "failed (status 2)" and nothing more). The
// simulated sweep with the panel's 7-px minimum bead diameter: its 4.8-px beads are not found.
TEST_F(WorkstationComputeTest, AFailedCalibrationComputeSaysWhy) {
  TESSARIN_REQUIRE_GL();
  ConeBeamCalibrationController* calib = nullptr;
  openDocumentedCalibration(calib);
  ASSERT_FALSE(HasFatalFailure());
  calib->ui().doubleSpinBoxMinDiameter->setValue(7);
  std::string error;
  Log::ScopedCapture log;
  EXPECT_FALSE(m_window->compute(calib, error));
  std::string const head = "Cone-beam Calibration failed (status " + std::to_string(calib->algorithm()->status()) + "): ";
  ASSERT_EQ(error.rfind(head, 0), 0u) << error;
  std::string const reason = error.substr(head.size());
  ASSERT_FALSE(reason.empty());
  bool logged = false;
  for (Log::Record const& r : log->records()) logged = logged || (r.level >= Log::Error && r.message == reason);
  EXPECT_TRUE(logged) << "the reason is the algorithm's own error line: " << reason;
}

// After the simulation the three MPR tiles show the phantom with one window, its range (the tiles whose middle
// slice misses every bead were windowed to their flat slice, "W 1 L -1024", and stayed black).
TEST_F(WorkstationComputeTest, TheSimulatedPhantomsTilesShareItsWindow) {
  TESSARIN_REQUIRE_GL();
  m_window->resize(1280, 800);
  ConeBeamCalibrationController* calib = nullptr;
  openDocumentedCalibration(calib);
  ASSERT_FALSE(HasFatalFailure());
  SharedImageSet* phantom = nullptr;
  for (Data* d : m_window->dataModel().data())
    if (d->name() == "phantom") phantom = dynamic_cast<SharedImageSet*>(d);
  ASSERT_NE(phantom, nullptr);
  ViewGroup* group = m_window->display()->viewGroup(0);
  for (int axis = 0; axis < 3; ++axis) group->viewMPR(axis)->picture();
  MemImage const* mem = phantom->mem(0);
  double lo = mem->elementAsDouble(0), hi = lo;
  for (std::size_t i = 0; i < mem->elementCount(); ++i) {
    lo = std::min(lo, mem->elementAsDouble(i));
    hi = std::max(hi, mem->elementAsDouble(i));
  }
  auto const& o = phantom->components().getOrCreate<DisplayOptions2d>();
  ASSERT_TRUE(o.isWindowingInitialized());
  EXPECT_DOUBLE_EQ(o.p_window.value(), hi - lo);
  EXPECT_DOUBLE_EQ(o.p_level.value(), (hi + lo) / 2);
  shot("calibration-phantom-tiles-1280x800");
}

// "Extract all" shows the beads where the user looks: the 2-D view the simulation hid comes back with the
// projections on top and the frame's beads circled, and the status bar counts what was found.
TEST_F(WorkstationComputeTest, ExtractAllShowsTheBeadsAndCountsThem) {
  TESSARIN_REQUIRE_GL();
  m_window->resize(1280, 800);
  ConeBeamCalibrationController* calib = nullptr;
  openDocumentedCalibration(calib);
  ASSERT_FALSE(HasFatalFailure());
  ImageView2D* view = m_window->display()->view2D(0);
  ASSERT_NE(view, nullptr);
  ASSERT_FALSE(view->isVisible()) << "the simulation hides the 2-D view";
  QTest::mouseClick(calib->ui().pushButtonExtractAll, Qt::LeftButton);
  processEvents();
  shot("calibration-extracted-beads-1280x800");
  EXPECT_TRUE(view->isVisible());
  EXPECT_GE(view->width(), 200);
  SharedImageSet* projections = nullptr;
  for (Data* d : m_window->dataModel().data())
    if (d->name() == "projections") projections = dynamic_cast<SharedImageSet*>(d);
  EXPECT_EQ(view->browsedSet(), projections) << "the frames the beads were found in are the ones shown";
  std::size_t found = 0;
  for (auto const& frame : calib->points()) found += frame.size();
  // 24 beads in each of 12 frames; a pair that touches in a frame is dropped.
  EXPECT_GE(found, 12u * 20u);
  EXPECT_LE(found, 12u * 24u);
  EXPECT_EQ(status(), std::to_string(found) + " beads found in 12 of 12 frames");
  std::size_t const shownFrame = std::size_t(view->frame());
  ASSERT_LT(shownFrame, calib->points().size());
  // A circle and a label per bead of the frame shown.
  EXPECT_EQ(calib->frameMarkers().size(), 2 * calib->points()[shownFrame].size());
}

// The same route in a window of the 1280 x 800 screen it was tried on. The calibration's camera view and its two
// plots join the simulation's marker view in the row below the images: the MPR tiles keep their width (they
// used to share their column with the plots' and end 83 px wide), the view group takes the width the hidden 2-D
// view leaves, and both plot titles are drawn whole inside their plots (centred on one line they lost both ends).
TEST_F(WorkstationComputeTest, TheCalibrationsPlotsLeaveTheTilesTheirWidthAndShowTheirTitlesWhole) {
  TESSARIN_REQUIRE_GL();
  m_window->resize(1280, 800);
  ConeBeamCalibrationController* calib = nullptr;
  openDocumentedCalibration(calib);
  ASSERT_FALSE(HasFatalFailure());
  processEvents();
  DisplayWidgetMulti* display = m_window->display();
  ViewGroup* group = display->viewGroup(0);
  ASSERT_NE(group, nullptr);
  std::vector<QWidget*> const tiles = {group->viewMPR(0), group->viewMPR(1), group->viewMPR(2), group->view3D()};
  std::vector<int> before;
  for (QWidget* t : tiles) before.push_back(t->width());
  QTemporaryDir results;
  std::vector<std::string> asked;
  std::string said;
  runCalibration(*calib, results.path(), asked, said);
  shot("calibration-plots-1280x800");
  ASSERT_EQ(status(), "Calibration done: results written to " + results.path().toStdString());

  // The data views' row: the 2-D views the simulation hid leave the group the display's width.
  int besideGroup = 0;
  for (int i = 0; display->view2D(i); ++i)
    if (display->view2D(i)->isVisible()) besideGroup += display->view2D(i)->width() + 2;
  EXPECT_GE(group->width(), display->width() - besideGroup - 2) << "of a display " << display->width() << " px wide";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(tiles[i]->objectName().toStdString());
    EXPECT_GE(tiles[i]->width(), before[i]) << "the tile narrowed when the plots came";
    EXPECT_GE(tiles[i]->width(), (group->width() - 2) / 2 - 1);
  }

  int plots = 0;
  for (QWidget* w : display->extraViews()) {
    auto* plot = dynamic_cast<PlotView*>(w);
    if (!plot || !plot->isVisible()) continue;
    ++plots;
    QString const title = QString::fromStdString(plot->plot()->title());
    SCOPED_TRACE(title.toStdString());
    ASSERT_FALSE(title.isEmpty());
    // The title is painted first, line by line: the runs that spell it out, each inside the plot.
    std::vector<Tessarin::Test::DrawnRun> const runs = Tessarin::Test::DrawnTextRecorder::of(*plot);
    QString spelt, wanted = title;
    wanted.remove(' ');
    QRectF const inside(0, 0, plot->width(), plot->height());
    for (Tessarin::Test::DrawnRun const& run : runs) {
      if (spelt == wanted) break;
      QString const part = QString(run.text).remove(' ');
      if (!wanted.startsWith(spelt + part)) break;
      spelt += part;
      EXPECT_TRUE(inside.contains(run.box)) << "\"" << run.text.toStdString() << "\" drawn at x " << run.box.left()
                                            << " .. " << run.box.right() << ", y " << run.box.top() << " .. "
                                            << run.box.bottom() << " in a plot of " << plot->width() << " x "
                                            << plot->height();
    }
    EXPECT_EQ(spelt.toStdString(), wanted.toStdString()) << "the title is not drawn whole";
    // A deviation's size can be read: numbers on both axes, inside the plot.
    Tessarin::Test::AxisNumbers const numbers = Tessarin::Test::axisNumbers(runs);
    EXPECT_GE(numbers.x.size(), 2u) << "no numbers on the x axis of a plot of " << plot->width() << " x " << plot->height();
    EXPECT_GE(numbers.y.size(), 2u) << "no numbers on the y axis of a plot of " << plot->width() << " x " << plot->height();
    for (auto const* axis : {&numbers.x, &numbers.y})
      for (Tessarin::Test::DrawnRun const& n : *axis) EXPECT_TRUE(inside.contains(n.box)) << n.text.toStdString();
  }
  EXPECT_EQ(plots, 2) << "the position and angle plots";
}

}  // namespace WorkstationComputeTestFile
}  // namespace Tessarin::CT
