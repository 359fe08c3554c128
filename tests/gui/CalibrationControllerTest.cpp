// The bead-phantom calibration controller driven as a user drives it (offscreen Qt, llvmpipe): its point
// editor, the folders it reads and writes, the two-way parameter sync, phantom configurations in a temporary
// settings file, the trajectory plots of an ideal circle, and a whole 36-frame bead sweep drawn from first
// principles (extract, track, edit, save, run, a failed run, a cancelled extraction).
#include <gtest/gtest.h>

#include <QWheelEvent>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "GL/GlObject.h"
#include "Lib/Progress.h"
#include "Widgets/Interaction3D.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Manipulators.h"
#include "Widgets/PlotView.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "calibration/BeadSweep.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "geometry/ConeBeamMetadata.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/GlGeometryView.h"
#include "gui/GuiFixtures.h"
#include "gui/PointEditorDialog.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
// Named, so that a unity build of the test folder keeps these helpers apart from other files'.
namespace CalibrationControllerCases {

using Controller = ConeBeamCalibrationController;
using PointLists = Controller::PointLists;
constexpr char const* kCategory = Controller::kCategory;

// Keeps the controller tests independent of the user's machine and of each other: settings go to a
// temporary folder, and file dialogs are answered by a handler in place of a person.
class CalibrationControllerTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    GuiTest::qtApp();
    s_settings = new QTemporaryDir;
    // Redirected before any test opens QSettings, so that neither the clear in SetUp nor saved
    // phantom configurations touch the user's own settings.
    QtHelpers::useSettingsFolder(s_settings->path());
  }
  static void TearDownTestSuite() {
    // Deleting the QTemporaryDir also removes the settings folder from disk.
    delete s_settings;
    ShaderRepositoryTest::TearDownTestSuite();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    // All tests of a suite share one settings folder. Without the clear, a phantom configuration
    // saved or remembered by one test would show up in the next one's combo box.
    QSettings().clear();
    QtHelpers::setFileDialogHandler(nullptr);
  }
  // The handler made by answerDialogs captures this fixture object, which ends with the test, so
  // it must not stay installed.
  void TearDown() override { QtHelpers::setFileDialogHandler(nullptr); }
  /// Answers every file dialog with `path` and remembers the keys asked.
  void answerDialogs(QString const& path) {
    QtHelpers::setFileDialogHandler([this, path](std::string const& kind, std::string const& key, QString const&) {
      // Stored as kind, space, key, for example "open cbctCalib/loadPoints", in the order in which
      // the dialogs were asked for.
      m_dialogs.push_back(kind + " " + key);
      return path;
    });
  }
  std::vector<std::string> m_dialogs;
  // Derived suites share this one pointer; each suite's setup makes a new folder and its teardown
  // deletes it.
  static inline QTemporaryDir* s_settings = nullptr;
};

/// Points of `frames` frames with `tracks` tracks, track t at (10 + 5t, 20) in every frame.
PointLists trackedPoints(int frames, int tracks) {
  PointLists points(static_cast<std::size_t>(frames));
  for (auto& f : points)
    for (int t = 0; t < tracks; ++t) f.push_back({10.0 + 5 * t, 20.0, 2.0, t});
  return points;
}

// Compares exactly, order of the points included, because the tests use it to prove that an
// operation left the lists alone or that two holders have the same content.
bool same(PointLists const& a, PointLists const& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t f = 0; f < a.size(); ++f) {
    if (a[f].size() != b[f].size()) return false;
    for (std::size_t i = 0; i < a[f].size(); ++i)
      if (a[f][i].x != b[f][i].x || a[f][i].y != b[f][i].y || a[f][i].radius != b[f][i].radius ||
          a[f][i].trackId != b[f][i].trackId)
        return false;
  }
  return true;
}

// --- point editor ------------------------------------------------------------------------------------

TEST_F(CalibrationControllerTest, PointEditorAnnouncesTheStoredIndexAndPassesOtherKeysOn) {
  PointEditorDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Point Editor");
  std::vector<std::pair<int, int>> emitted;
  // Receives the frame and the index within that frame's list. The dialog only asks for the
  // deletion; the owner of the points carries it out.
  dialog.deletePointRequested = [&](int f, int i) { emitted.emplace_back(f, i); };
  // Track ids 2, -1 and 0 on frame 4. Labels are the id plus one, so the untracked point reads
  // "Point 0".
  dialog.setPoints(4, {{1, 1, 1, 2}, {2, 2, 1, -1}, {3, 3, 1, 0}});
  QListWidget* list = dialog.pointList();
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(0)->text(), "Point 3");
  EXPECT_EQ(list->item(1)->text(), "Point 0");  // untracked
  EXPECT_EQ(list->item(2)->text(), "Point 1");

  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(&dialog, &del);  // nothing selected
  EXPECT_TRUE(emitted.empty());
  list->setCurrentRow(2);
  QApplication::sendEvent(&dialog, &del);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], std::make_pair(4, 2));
  EXPECT_EQ(list->count(), 2);  // the row went with it
  // The stored index, not the row: after the row above is gone, row 1 still names point 1.
  list->setCurrentRow(1);
  dialog.findChild<QPushButton*>("pushButtonDelete")->click();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1], std::make_pair(4, 1));

  dialog.clear();
  // After clear there is no current row, so Delete has nothing to announce and the count stays at
  // two.
  QApplication::sendEvent(&dialog, &del);
  EXPECT_EQ(emitted.size(), 2u);

  dialog.show();
  ASSERT_TRUE(dialog.isVisible());
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The editor handles Delete itself and leaves Escape to QDialog, which closes the window. It has
  // to be visible first for this to show.
  QApplication::sendEvent(&dialog, &escape);
  EXPECT_FALSE(dialog.isVisible());
}

// --- folders, init, parameter sync -------------------------------------------------------------------------

TEST_F(CalibrationControllerTest, FoldersAreTheInputFilesFolder) {
  // A null name means that the property is not set on the image set at all; an empty outputFolder
  // means none was chosen.
  struct Case {
    char const* what;
    char const* absoluteFilename;
    char const* filename;
    char const* outputFolder;
    std::string dataPath, output;
  };
  std::vector<Case> const cases = {
      {"nothing known: nothing is read, Run asks for a folder", nullptr, nullptr, "", "", ""},
      {"file name", nullptr, "/data/run1/set.nrrd", "", "/data/run1", "/data/run1"},
      {"absolute name first", "/data/abs/set.nrrd", "/data/rel/set.nrrd", "", "/data/abs", "/data/abs"},
      {"output folder chosen", nullptr, "/data/run1/set.nrrd", "/results", "/data/run1", "/results"},
      {"output folder, no file", nullptr, nullptr, "/results", "/results", "/results"},
  };
  for (Case const& c : cases) {
    auto set = GuiTest::projections(2);
    if (c.absoluteFilename) set->properties()->setParam("absoluteFilename", std::string(c.absoluteFilename));
    if (c.filename) set->properties()->setParam("filename", std::string(c.filename));
    ConeBeamCalibration calibration(set.get());
    // Set before the controller is made, because the controller works out its folders on
    // construction; no init is called here.
    calibration.setOutputFolder(c.outputFolder);
    Controller controller(&calibration);
    EXPECT_EQ(controller.dataPath(), c.dataPath) << c.what;
    EXPECT_EQ(controller.outputFolder(), c.output) << c.what;
    // The derived folder is also stored back into the calibration and shown in the line edit, so
    // all three places have to agree.
    EXPECT_EQ(calibration.outputFolder(), c.output) << c.what;
    EXPECT_EQ(controller.ui().lineEditOutputFolder->text().toStdString(), c.output) << c.what;
  }
}

// Writes a points file and a phantom file for four frames, then opens controllers on sets with a
// matching and with differing frame counts. Points belong to particular frames and are dropped on
// a mismatch; the phantom does not depend on the frame count and is taken each time.
TEST_F(CalibrationControllerTest, InitReadsEarlierPointsAndPhantomBesideTheData) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  QTemporaryDir folder;
  std::string const dir = folder.path().toStdString();
  // A phantom and a points file of a 4-frame run beside the data.
  {
    auto other = GuiTest::projections(4);
    ConeBeamCalibration writer(other.get());
    writer.setImagePoints(trackedPoints(4, 3));
    ASSERT_TRUE(writer.saveImagePoints(dir + "/points.txt"));
    ConeBeamCalibration::Phantom p;
    // Seven beads differ from the 24 of the standard configurations, so a phantom of seven can
    // only come from the file.
    p.spheres = 7;
    ASSERT_TRUE(writer.setPhantom(p));
    ASSERT_TRUE(writer.savePhantom(dir + "/phantom.txt"));
  }
  struct Case {
    int frames;
    bool pointsKept;
  };
  // One frame too many and one too few both have to discard the points; a check in one direction
  // would let the other pass.
  for (Case c : {Case{4, true}, Case{5, false}, Case{3, false}}) {
    auto set = GuiTest::projections(c.frames);
    // Only the folder part matters: no image file is written there, but points.txt and phantom.txt
    // are looked up beside this name.
    set->properties()->setParam("filename", dir + "/set.nrrd");
    ConeBeamCalibration calibration(set.get());
    // Set before the controller exists, so the check box has to take its state from the
    // calibration and must not push its own default over it.
    calibration.setParameter("completeTracksWithMirrorPoints", 1);
    Log::ScopedCapture log;
    Controller controller(&calibration);
    controller.init();
    PointLists held;
    calibration.imagePoints(held);
    if (c.pointsKept) {
      // The controller's list and the one held by the calibration are checked separately, because
      // both have to be filled or both left empty.
      EXPECT_EQ(controller.points().size(), 4u);
      EXPECT_EQ(held.size(), 4u);
      EXPECT_TRUE(log->contains(Log::Info, kCategory, "Using points from " + dir + "/points.txt"));
    } else {
      EXPECT_TRUE(controller.points().empty()) << c.frames;
      EXPECT_TRUE(held.empty()) << c.frames;
      EXPECT_TRUE(log->contains(Log::Warning, kCategory,
                                "The number of points in the saved results is different from the number of images. "
                                "Discarding loaded points."))
          << c.frames;
    }
    EXPECT_TRUE(calibration.phantom().fromFile);
    EXPECT_EQ(calibration.phantomPoints().size(), 7u);
    EXPECT_TRUE(controller.ui().checkBoxCustomPhantom->isChecked());
    EXPECT_TRUE(controller.ui().pushButtonLoadPhantom->isEnabled());
    EXPECT_EQ(controller.ui().spinBoxPhantomSpheres->value(), 7);
    EXPECT_TRUE(log->contains(Log::Info, kCategory, "Using phantom from " + dir + "/phantom.txt"));
    // The user's mirror setting survives init.
    EXPECT_TRUE(controller.ui().checkBoxMirrorElpsPoints->isChecked());
    // The ellipse settings are shown because mirroring is on, while the advanced settings stay
    // folded away.
    EXPECT_FALSE(controller.ui().widgetEllipseSettings->isHidden());
    EXPECT_TRUE(controller.ui().widgetAdvancedSettings->isHidden());
    EXPECT_EQ(calibration.parameter("completeTracksWithMirrorPoints"), 1.0);
  }
  // Points already held are not replaced by the file.
  auto set = GuiTest::projections(4);
  set->properties()->setParam("filename", dir + "/set.nrrd");
  ConeBeamCalibration calibration(set.get());
  PointLists own(4);
  // A single point in frame 1 is enough to count as points already held. The file would have
  // brought three points into every frame, so the empty frame 0 shows that it was not used.
  own[1] = {{5, 5, 1, -1}};
  calibration.setImagePoints(own);
  Controller controller(&calibration);
  controller.init();
  ASSERT_EQ(controller.points().size(), 4u);
  EXPECT_TRUE(controller.points()[0].empty());
  EXPECT_EQ(controller.points()[1].size(), 1u);
}

TEST_F(CalibrationControllerTest, ParametersByKeyAreTheConfiguredOnes) {
  // What the panel sets by key is what the calibration's configuration reports, and nothing else moves.
  auto set = GuiTest::projections(2);
  ConeBeamCalibration calibration(set.get());
  // Nine beads serve as a witness: after all the keys are set, the phantom still has to have nine
  // points.
  ConeBeamCalibration::Phantom phantom;
  phantom.spheres = 9;
  ASSERT_TRUE(calibration.setPhantom(phantom));
  struct Key {
    char const* key;
    double value;
  };
  std::vector<Key> const keys = {{"pixelSize", 0.37}, {"fixedSrcPatDist", 640}, {"optimizePoints", 0},
                                 {"fitDeviceParameters", 1}, {"alignMatricesToDeviceParameters", 0},
                                 {"optimizeDeviceParameters", 1}, {"pointExtractionRadThreshold", 1.9},
                                 {"pointExtractionMinDiameter", 5}, {"pointExtractionMaxDiameter", 17},
                                 {"pointExtractionGradientThreshold", 0.4}, {"pointExtractionIsoThreshold", 0.6},
                                 {"pointExtractionMinTrackLength", 7}, {"pointExtractionMatchingThreshold", 31},
                                 {"pointExtractionPointTolerance", 3}, {"pointExtractionPointContrast", 0.2},
                                 {"pointExtractionJoinTracks", 0}, {"pointExtractionCheckConvexity", 1},
                                 {"pointExtractionContrastEnhancement", 1}, {"completeTracksWithMirrorPoints", 1},
                                 {"deletedPointsMaxDist", 0.125}, {"duplicatePointsMaxDist", 0.75}};
  for (Key const& k : keys) EXPECT_TRUE(calibration.setParameter(k.key, k.value)) << k.key;
  Properties p;
  calibration.configuration(&p);
  for (Key const& k : keys) {
    // Starts at -1, a value none of the keys is given, so a value that was not read cannot pass
    // for a stored one.
    double got = -1;
    ASSERT_TRUE(p.param(k.key, got)) << k.key;
    EXPECT_NEAR(got, k.value, 1e-7) << k.key;
    EXPECT_NEAR(calibration.parameter(k.key).value(), k.value, 1e-7) << k.key;
  }
  // Phantom settings are not reachable by key, and the output folder is not a number: the setter
  // returns false and the getter an empty optional.
  EXPECT_FALSE(calibration.setParameter("phantomSpheres", 4));
  EXPECT_FALSE(calibration.parameter("outputFolder"));
  EXPECT_EQ(calibration.phantomPoints().size(), 9u);
}

TEST_F(CalibrationControllerTest, OneEditStoresEveryParameterOfItsGroup) {
  auto set = GuiTest::projections(2);
  ConeBeamCalibration calibration(set.get());
  Controller controller(&calibration);
  auto const& u = controller.ui();
  // Values set without signals, then one real edit: every widget of the group reaches the algorithm.
  struct Row {
    QWidget* widget;
    char const* key;
    double value;
  };
  std::vector<Row> const rows = {{u.doubleSpinBoxRadiusThreshold, "pointExtractionRadThreshold", 1.7},
                                 {u.doubleSpinBoxMinDiameter, "pointExtractionMinDiameter", 4.5},
                                 {u.doubleSpinBoxMaxDiameter, "pointExtractionMaxDiameter", 22},
                                 {u.doubleSpinBoxGradientThreshold, "pointExtractionGradientThreshold", 0.3},
                                 {u.doubleSpinBoxIsoThreshold, "pointExtractionIsoThreshold", 0.7},
                                 {u.spinBoxMinTrackLength, "pointExtractionMinTrackLength", 9},
                                 {u.spinBoxMatchingThreshold, "pointExtractionMatchingThreshold", 33},
                                 {u.spinBoxPointTolerance, "pointExtractionPointTolerance", 6},
                                 {u.spinBoxPointContrast, "pointExtractionPointContrast", 0.12},
                                 {u.checkBoxJoinTracks, "pointExtractionJoinTracks", 0},
                                 {u.checkBoxCheckConvexity, "pointExtractionCheckConvexity", 1},
                                 {u.checkBoxContrastEnhancement, "pointExtractionContrastEnhancement", 1},
                                 {u.doubleSpinBoxDelPointsMaxDist, "deletedPointsMaxDist", 0.25},
                                 {u.doubleSpinBoxDuplPointsMaxDist, "duplicatePointsMaxDist", 1.5}};
  // Signals are blocked here, so the calibration still holds its old values until the real edit
  // further down.
  for (Row const& r : rows) QtHelpers::setSilent(r.widget, r.value);
  QtHelpers::setSilent(u.checkBoxDelPoints, 1);
  QtHelpers::setSilent(u.checkBoxDuplPoints, 1);
  u.checkBoxMirrorElpsPoints->setChecked(true);  // the one edit
  // Proves that the slot reads the whole group and not just the widget that changed, so a value
  // set silently is not lost.
  for (Row const& r : rows) EXPECT_NEAR(calibration.parameter(r.key).value(), r.value, 1e-6) << r.key;
  EXPECT_EQ(calibration.parameter("completeTracksWithMirrorPoints"), 1.0);
  EXPECT_TRUE(calibration.m_deletePoints);
  EXPECT_TRUE(calibration.m_removeDuplicatePoints);

  // Fixed source-patient distance: unchecked stores 0 whatever the box holds.
  QtHelpers::setSilent(u.doubleSpinBoxFixedSourcePatientDistance, 852);
  // The first click turns the option on and stores 852. The second turns it off and stores 0,
  // although the spin box still shows 852.
  u.checkBoxFixedSourcePatientDistance->click();
  EXPECT_EQ(calibration.parameter("fixedSrcPatDist"), 852.0);
  u.checkBoxFixedSourcePatientDistance->click();
  EXPECT_EQ(calibration.parameter("fixedSrcPatDist"), 0.0);
  u.doubleSpinBoxPixelSize->setValue(0.35);
  EXPECT_NEAR(calibration.parameter("pixelSize").value(), 0.35, 1e-12);

  // Device-parameter bits by the boxes' texts.
  char const* const order[14] = {"Source-Detector", "Tilt", "Angle range", "Detector Offset X", "Detector Rotation",
                                 "Detector Shear X", "Detector Shear Y", "Source-Patient", "Angle start",
                                 "Recon offset X", "Recon offset Y", "Recon offset Z", "Recon rotation X",
                                 "Recon rotation Y"};
  // One box at a time is checked and the others are cleared. For bit 3, "Detector Offset X",
  // exactly entry 3 of the selection has to be true.
  for (int bit = 0; bit < 14; ++bit) {
    for (auto* box : u.groupBoxOptimizeDeviceParameters->findChildren<QCheckBox*>())
      box->setChecked(box->text() == order[bit]);
    std::vector<bool> bits = controller.deviceParameterSelection();
    for (int k = 0; k < 14; ++k) EXPECT_EQ(bits[static_cast<std::size_t>(k)], k == bit) << order[bit] << " bit " << k;
  }
}

// --- points: join, delete, overlay colours ------------------------------------------------------------------

// Stepping the 2-D view's frames with the wheel, as a user looks through them: the controller shows the points
// of the frame shown.
TEST_F(CalibrationControllerTest, ThePointsShownFollowTheFrameStepped) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  auto set = GuiTest::projections(4, 64, 48, 64, 48);
  ConeBeamCalibration calibration(set.get());
  PointLists points = trackedPoints(4, 6);
  // A different count on one frame makes a stale list visible: 3 entries on frame 2 against 6 on
  // the others.
  points[2].resize(3);  // frame 2 holds fewer points
  calibration.setImagePoints(points);
  Controller controller(&calibration);
  controller.init();
  // Shown after init, so the view the user scrolls holds the same set object the controller
  // listens to.
  window.display()->showData(set.get());
  ImageView2D* view = window.display()->view2D(0);
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->visibleData().empty());
  ASSERT_EQ(view->visibleData().front(), set.get());
  for (int expected : {1, 2, 3}) {
    // An angle delta of 120 is one notch of an ordinary wheel, and each notch advances one frame
    // from the initial 0.
    QWheelEvent wheel(QPointF(10, 10), view->mapToGlobal(QPoint(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers synchronously, so the focus and the editor can be checked right away
    // without running an event loop.
    QApplication::sendEvent(view, &wheel);
    EXPECT_EQ(set->focus(), expected);
    EXPECT_EQ(controller.pointEditor()->frame(), expected);
    EXPECT_EQ(controller.pointEditor()->pointList()->count(), expected == 2 ? 3 : 6);
  }
}

TEST_F(CalibrationControllerTest, JoinDeleteAndTrackColours) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  auto set = GuiTest::projections(4, 64, 48, 64, 48);
  ConeBeamCalibration calibration(set.get());
  PointLists points = trackedPoints(4, 6);
  // Track 4 (label 5) only in frames 2 and 3, track 2 (label 3) only in frames 0 and 1: one track when joined.
  for (int f = 0; f < 4; ++f) {
    auto& list = points[static_cast<std::size_t>(f)];
    // Five of six points remain on each frame, and no frame holds both track 2 and track 4. This
    // is why they can be joined without losing a point.
    std::erase_if(list, [f](PointInfo const& p) { return (p.trackId == 4 && f < 2) || (p.trackId == 2 && f >= 2); });
  }
  calibration.setImagePoints(points);
  Controller controller(&calibration);
  controller.init();
  // The real prompt offers labels from 1 (0 would reach the join as track id -1) in a count box that refuses
  // "1.4" rather than reading it as 14; cancelling it joins nothing.
  int minimum = -1, initial = -1, typed = -1;
  // Queued before the call, because the prompt blocks in its own event loop. The timer fires
  // inside that loop, when the dialog is the active modal widget.
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    if (auto* track = d->findChild<QSpinBox*>("track")) {
      minimum = track->minimum();
      initial = track->value();
      track->selectAll();
      QTest::keyClicks(track, "1.4");
      // Turns the typed text into a value at once; otherwise the spin box might still report the
      // value from before the typing.
      track->interpretText();
      typed = track->value();
    }
    // Ends the prompt's event loop. Without it, onJoinTracks would not return and the test would
    // hang.
    d->reject();
  });
  controller.onJoinTracks();
  EXPECT_EQ(minimum, 1);
  EXPECT_EQ(initial, 1);
  EXPECT_EQ(typed, 1) << "\"1.4\" is no track label";
  EXPECT_TRUE(same(controller.points(), points));

  // Unreadable and unwritable point files are reported, and the points stay.
  std::vector<int> kinds;
  // Replaces the message box, which would wait for a click, and records the kind of each message.
  controller.showMessage = [&](int kind, QString const&, QString const&) { kinds.push_back(kind); };
  answerDialogs("/nonexistent-folder/points.txt");
  controller.onLoadPoints();
  // The same handler answers the load and the save dialog with a path in a folder that does not
  // exist, so both fail and each reports once.
  controller.onSavePoints();
  EXPECT_EQ(kinds, (std::vector<int>{1, 1}));
  EXPECT_TRUE(same(controller.points(), points));
  EXPECT_EQ(m_dialogs, (std::vector<std::string>{"open cbctCalib/loadPoints", "save cbctCalib/savePoints"}));
  // A cancelled folder dialog does nothing and says nothing.
  answerDialogs("");
  {
    Log::ScopedCapture log;
    controller.onSaveCalibration();
    controller.onBrowseForOutputFolder();
    // Cancelling is no failure, so no record may reach warning level.
    for (auto const& r : log->records()) EXPECT_LT(r.level, Log::Warning) << r.message;
  }
  // The set has no file name and the dialog returned nothing, so there is still no folder to fall
  // back on.
  EXPECT_EQ(controller.outputFolder(), "");

  std::vector<int> answers;
  // Stands in for the prompt and hands out the queued answers in order. An empty queue acts like a
  // cancelled prompt.
  controller.askTrack = [&](QString const&) -> std::optional<int> {
    if (answers.empty()) return std::nullopt;
    int const v = answers.front();
    answers.erase(answers.begin());
    return v;
  };
  // 0 is no track label: nothing is joined.
  answers = {0, 5};
  controller.onJoinTracks();
  EXPECT_TRUE(same(controller.points(), points));
  // Labels 3 and 5 are the track ids 2 and 4.
  answers = {3, 5};
  controller.onJoinTracks();
  int tracks = 0;
  for (auto const& f : controller.points()) {
    EXPECT_EQ(f.size(), 5u);
    for (auto const& p : f) tracks = std::max(tracks, p.trackId + 1);
  }
  // The highest id plus one falls from 6 to 5: joining leaves no gap in the numbering, while each
  // frame keeps its five points.
  EXPECT_EQ(tracks, 5);
  PointLists held;
  calibration.imagePoints(held);
  // The edit has to reach the calibration too, since it would otherwise track and save the old
  // lists.
  EXPECT_TRUE(same(held, controller.points()));

  // Frame 1 shows a circle and a label per point; deleting through the editor drops one of each.
  controller.showFrame(1);
  // Five points with two markers each, stored in pairs: the circle at an even place and its label
  // right after it.
  EXPECT_EQ(controller.frameMarkers().size(), 10u);
  EXPECT_EQ(controller.pointEditor()->pointList()->count(), 5);
  controller.deletePoint(1, 7);   // out of range: nothing
  controller.deletePoint(-1, 0);  // nothing
  EXPECT_EQ(controller.points()[1].size(), 5u);
  controller.showFrame(1);  // a frame below 0 emptied the editor's list
  controller.pointEditor()->pointList()->setCurrentRow(0);
  // Goes the full way from the editor's row through its callback to the controller, which then
  // redraws the frame: one point, two markers and one row fewer.
  controller.pointEditor()->deletePoint();
  EXPECT_EQ(controller.points()[1].size(), 4u);
  EXPECT_EQ(controller.frameMarkers().size(), 8u);
  EXPECT_EQ(controller.pointEditor()->pointList()->count(), 4);
  // The label sits 7 pixels right of the circle at the centred pixel position (spacing 1 mm here).
  PointInfo const& p = controller.points()[1][0];
  auto* label = dynamic_cast<GlPoint*>(controller.frameMarkers()[1]->object());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->labelText(), std::to_string(p.trackId + 1));
  // The 64 x 48 image is centred at the origin, so pixel x maps to x - 32 + 0.5. A point at x = 15
  // with radius 2 has its label at 15 + 2 + 7 - 32 + 0.5 = -7.5.
  EXPECT_LT((label->points()[0] - Eigen::Vector3d(p.x + p.radius + 7 - 32 + 0.5, p.y - 24 + 0.5, 0)).norm(), 1e-12);
  auto* circle = dynamic_cast<GlPolyLine*>(controller.frameMarkers()[0]->object());
  ASSERT_NE(circle, nullptr);
  // Twenty segments, closed by repeating the first point as the 21st.
  ASSERT_EQ(circle->points().size(), 21u);
  EXPECT_LT((circle->points().front() - circle->points().back()).norm(), 1e-12);

  // Markers follow the selection of the projection set.
  controller.onSelectedDataChanged({});
  for (auto const& m : controller.frameMarkers()) EXPECT_FALSE(m->object()->visible());
  controller.onSelectedDataChanged({set.get()});
  for (auto const& m : controller.frameMarkers()) EXPECT_TRUE(m->object()->visible());

  // The overlay: one dot per point, coloured by track (hues 0, 1/4, 1/2, 3/4 repeat for 8 tracks).
  controller.ui().pushButtonShowAllPoints->setChecked(true);
  // Four frames of five points, less the one deleted from frame 1.
  EXPECT_EQ(controller.allPointMarkers().size(), 19u);
  controller.ui().pushButtonShowAllPoints->setChecked(false);
  EXPECT_TRUE(controller.allPointMarkers().empty());
  // "Extract all" starts from nothing and turns the overlay off first (these blank frames have no beads).
  controller.ui().pushButtonShowAllPoints->setChecked(true);
  controller.onExtractPointsAll();
  EXPECT_FALSE(controller.ui().pushButtonShowAllPoints->isChecked());
  EXPECT_TRUE(controller.allPointMarkers().empty());
  // There is still one list per frame, all of them empty. Code that indexes by frame relies on
  // this length.
  ASSERT_EQ(controller.points().size(), 4u);
  for (auto const& f : controller.points()) EXPECT_TRUE(f.empty());
  EXPECT_TRUE(controller.frameMarkers().empty());
  EXPECT_EQ(controller.pointEditor()->pointList()->count(), 0);
  // The channels run from 0.09 to 0.9. A hue of 1/4 lies midway between yellow and green, so its
  // red is (0.9 + 0.09) / 2 = 0.495.
  Eigen::Vector3d const hues[4] = {{0.9, 0.09, 0.09}, {0.495, 0.9, 0.09}, {0.09, 0.9, 0.9}, {0.495, 0.09, 0.9}};
  for (int t = 0; t < 8; ++t) EXPECT_LT((Controller::trackColor(t, 8) - hues[t % 4]).norm(), 1e-12) << t;
}

// --- phantom configurations -------------------------------------------------------------------------------

TEST_F(CalibrationControllerTest, PhantomConfigurationsLiveInTheSettings) {
  auto set = GuiTest::projections(2);
  ConeBeamCalibration calibration(set.get());
  std::vector<QString> messages;
  auto names = [](Controller const& c) {
    std::vector<std::string> out;
    for (int i = 0; i < c.ui().comboBoxPhantomConfiguration->count(); ++i)
      out.push_back(c.ui().comboBoxPhantomConfiguration->itemText(i).toStdString());
    return out;
  };
  std::vector<std::string> const standard = {"<Custom>", "Veterinary 121.8 CCW", "Veterinary 121.8 CW",
                                             "Veterinary 118.8 CCW", "Veterinary 118.8 CW"};
  {
    // This controller ends with the block, so the names and values found by the next one have to
    // come from the settings.
    Controller first(&calibration);
    EXPECT_EQ(names(first), standard);
    EXPECT_EQ(first.ui().comboBoxPhantomConfiguration->currentIndex(), 0);
    first.showMessage = [&](int, QString const&, QString const& text) { messages.push_back(text); };
    QComboBox* box = first.ui().comboBoxPhantomConfiguration;
    // "Load ..." goes with Custom.
    EXPECT_FALSE(first.ui().pushButtonLoadPhantom->isEnabled());
    first.ui().checkBoxCustomPhantom->click();
    EXPECT_TRUE(first.ui().pushButtonLoadPhantom->isEnabled());
    first.ui().checkBoxCustomPhantom->click();
    box->setCurrentIndex(2);  // applies "Veterinary 121.8 CW"
    // The chosen entry has to reach the calibration as well as the spin box: 24 beads in steps of
    // -15 degrees, the sign giving the direction.
    EXPECT_EQ(calibration.phantomPoints().size(), 24u);
    EXPECT_EQ(calibration.phantom().deltaAngle, -15);
    EXPECT_EQ(first.ui().spinBoxPhantomSpheres->value(), 24);

    // A double helix of 9 per helix, saved under a new name and under a standard one.
    first.ui().checkBoxPhantomDoubleHelix->click();
    first.ui().spinBoxPhantomSpheres->setValue(9);
    first.ui().doubleSpinBoxPhantomDiameter->setValue(80);
    // The box counts beads per helix and the calibration counts all of them: 9 for each of two
    // helices give 18.
    EXPECT_EQ(calibration.phantomPoints().size(), 18u);
    // The second name is that of a standard entry, whose stored values are replaced by this one.
    // The check in the loop catches a save that reads back 18 as the count per helix and makes 36
    // of it.
    for (char const* name : {"My helix", "Veterinary 121.8 CW"}) {
      box->setEditText(name);
      first.onSavePhantomConfiguration();
      EXPECT_EQ(calibration.phantomPoints().size(), 18u) << name;  // saving does not double
    }
    // QSettings treats the slash as a group separator, so this name would become a key "name" in a
    // group "bad" and not one entry. The backslash is refused likewise.
    box->setEditText("bad/name");
    first.onSavePhantomConfiguration();
    box->setEditText("bad\\name");
    first.onSavePhantomConfiguration();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Phantom configuration name may not contain '/' or '\\'");
    EXPECT_FALSE(QSettings().contains("phantomConfig/bad/name"));
    EXPECT_FALSE(QSettings().childGroups().contains("phantomConfig") &&
                 QSettings().value("phantomConfig/bad").isValid());
    // Puts a valid name back before the controller ends, because the name is remembered as the
    // last configuration.
    box->setEditText("My helix");
  }
  EXPECT_EQ(QSettings().value("lastPhantomConfig").toString(), "My helix");
  // A configuration without "deltaAngle" takes the default.
  {
    Properties root("Properties");
    // Only the bead count is given, so every other field of this entry has to come from a default.
    root.addSubProperties("PhantomConfig")->setParam("spheres", 11);
    QSettings().setValue("phantomConfig/No angle", QString::fromStdString(PropertiesIO::saveToString(root).value()));
  }
  QSettings().setValue("phantomConfig/Broken", "not a tree");

  Controller second(&calibration);
  std::vector<std::string> listed = names(second);
  for (char const* n : {"My helix", "No angle", "Broken"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;
  // The standard name that was saved over appears once and is not listed a second time from the
  // settings.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Veterinary 121.8 CW"), 1);
  QComboBox* box = second.ui().comboBoxPhantomConfiguration;
  // What loading an entry should give: total beads, the count shown per helix, the angle step, the
  // diameter and the double-helix flag.
  struct Load {
    char const* name;
    std::size_t beads;
    int shownSpheres;
    double deltaAngle, diameter;
    bool doubleHelix;
  };
  // The order matters: a double helix comes before "No angle", so a flag or an angle of -15 left
  // over from the previous entry would show up where false and 12.5 are expected.
  for (Load const& l : {Load{"My helix", 18, 9, -15, 80, true}, Load{"Veterinary 121.8 CW", 18, 9, -15, 80, true},
                        Load{"No angle", 11, 11, 12.5, 120, false}, Load{"Veterinary 118.8 CCW", 24, 24, 15, 118.8, false}}) {
    box->setCurrentIndex(box->findText(l.name));
    EXPECT_EQ(calibration.phantomPoints().size(), l.beads) << l.name;
    EXPECT_EQ(second.ui().spinBoxPhantomSpheres->value(), l.shownSpheres) << l.name;
    EXPECT_DOUBLE_EQ(calibration.phantom().deltaAngle, l.deltaAngle) << l.name;
    EXPECT_DOUBLE_EQ(calibration.phantom().diameter, l.diameter) << l.name;
    EXPECT_EQ(second.ui().checkBoxPhantomDoubleHelix->isChecked(), l.doubleHelix) << l.name;
  }
  // A broken entry changes nothing.
  box->setCurrentIndex(box->findText("Broken"));
  // 24 beads are those of "Veterinary 118.8 CCW", loaded last in the loop above.
  EXPECT_EQ(calibration.phantomPoints().size(), 24u);
  // Deleting applies the configuration that becomes current.
  box->setCurrentIndex(box->findText("My helix"));
  int const index = box->currentIndex();
  // Worked out before the deletion shifts the indices: the following entry becomes current, or the
  // previous one if the deleted entry was the last.
  std::string const next = box->itemText(index + 1 < box->count() ? index + 1 : index - 1).toStdString();
  second.onDeletePhantomConfiguration();
  EXPECT_FALSE(QSettings().contains("phantomConfig/My helix"));
  EXPECT_EQ(box->currentText().toStdString(), next);
  EXPECT_EQ(box->findText("My helix"), -1);
}

// --- trajectory analysis and the run's checks ---------------------------------------------------------------

TEST_F(CalibrationControllerTest, IdealCircleHasNoDeviationAndEvenSteps) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  for (int N : {12, 36}) {
    auto set = GuiTest::projections(N, 64, 48, 64, 48);
    ConeBeamCalibration calibration(set.get());
    calibration.setParameter("pixelSize", 0.5);
    Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
    // A focal length of 2000 pixels of 0.5 each corresponds to a distance of 1000, and the
    // principal point is the centre of the 64 x 48 image.
    K(0, 0) = K(1, 1) = 2000;
    K(0, 2) = 32;
    K(1, 2) = 24;
    std::vector<Eigen::Matrix3d> R;
    std::vector<Eigen::Vector3d> t;
    for (int i = 0; i < N; ++i) {
      // Spreads N positions over the full turn without repeating the first one: 30 degrees apart
      // for 12 frames, 10 for 36.
      double const a = 2 * M_PI * i / N;
      Eigen::Vector3d const s = 800 * Eigen::Vector3d(std::cos(a), std::sin(a), 0);
      // The viewing axis points from the source to the centre, y is the rotation axis, and x = y
      // cross z makes the frame right-handed, so r is a proper rotation.
      Eigen::Vector3d const z = -s.normalized(), y = Eigen::Vector3d::UnitZ(), x = y.cross(z);
      Eigen::Matrix3d r;
      // The camera axes are the rows, so r turns world coordinates into camera coordinates.
      r << x.transpose(), y.transpose(), z.transpose();
      R.push_back(r);
      // With t = -r s, the camera centre -r^T t is the source position s again.
      t.push_back(-r * s);
    }
    ASSERT_TRUE(calibration.setInitialPoses(K, R, t));
    Controller controller(&calibration);
    controller.init();
    controller.analyzeTrajectory();
    auto const& position = controller.positionPlot()->plot()->curves();
    ASSERT_EQ(position.size(), 4u) << N;
    for (auto const& c : position) {
      ASSERT_EQ(c.points.size(), static_cast<std::size_t>(N)) << c.style;
      for (auto const& p : c.points) EXPECT_NEAR(p.y(), 0.0, 1e-6) << c.style;
    }
    EXPECT_EQ(position[0].style, "r-");
    EXPECT_EQ(position[3].style, "g.");
    auto const& angle = controller.anglePlot()->plot()->curves();
    ASSERT_EQ(angle.size(), 2u);
    for (auto const& c : angle) {
      // Steps lie between neighbouring frames, so N positions give N - 1 of them; the closing step
      // back to the first is not included.
      ASSERT_EQ(c.points.size(), static_cast<std::size_t>(N - 1));
      for (auto const& p : c.points) EXPECT_NEAR(p.y(), 360.0 / N, 1e-6) << c.style;
    }
    EXPECT_EQ(controller.anglePlot()->plot()->yLabel(), "Deviation in deg");
  }
}

TEST_F(CalibrationControllerTest, TrackAndBeadCountsMustAgree) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  auto set = GuiTest::projections(4, 64, 48, 64, 48);
  ConeBeamCalibration calibration(set.get());
  ConeBeamCalibration::Phantom phantom;
  phantom.spheres = 12;
  phantom.doubleHelix = true;  // 24 beads
  ASSERT_TRUE(calibration.setPhantom(phantom));
  // One track fewer than the 24 beads of two helices with 12 each, the smallest mismatch possible.
  calibration.setImagePoints(trackedPoints(4, 23));
  QTemporaryDir out;
  calibration.setOutputFolder(out.path().toStdString());
  Controller controller(&calibration);
  controller.init();
  EXPECT_EQ(controller.ui().spinBoxPhantomSpheres->value(), 12);  // per helix
  std::vector<QString> messages;
  controller.showMessage = [&](int, QString const&, QString const& text) { messages.push_back(text); };
  Log::ScopedCapture log;
  // The run is refused before it starts: it returns false and logs a warning, but does not report
  // a failed calibration.
  EXPECT_FALSE(controller.runCalibration());
  EXPECT_TRUE(log->contains(Log::Warning, kCategory, "Number of phantom points (24) and number of tracks (23) do not match"));
  EXPECT_FALSE(log->containsText("Calibration failed"));
  controller.onRunAll();
  // The refused run logged its reason without a message box. Only the complete sequence tells the
  // user, and it does so once.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].startsWith("Could not track all phantoms points."));
  // A refused run must leave no partial results behind.
  EXPECT_TRUE(QDir(out.path()).isEmpty());
}

TEST_F(CalibrationControllerTest, ResultViewsJoinAndLeaveTheDisplay) {
  TESSARIN_REQUIRE_GL();
  auto set = GuiTest::projections(2);
  // Declared outside both parts, so it outlives the controllers that refer to it.
  ConeBeamCalibration calibration(set.get());
  {
    MainWindowBase window;
    auto controller = std::make_unique<Controller>(&calibration);
    controller->init();
    auto const& extra = window.display()->extraViews();
    // The geometry view and the two plots join the display hidden, until there is something to
    // show.
    ASSERT_EQ(extra.size(), 3u);
    EXPECT_TRUE(controller->geometryView()->isHidden());
    EXPECT_TRUE(controller->positionPlot()->isHidden());
    EXPECT_TRUE(controller->anglePlot()->isHidden());
    controller->showGeometry();
    EXPECT_FALSE(controller->geometryView()->isHidden());
    // Result view and images take turns: showing one hides the other, in both directions.
    EXPECT_TRUE(window.display()->view2D(0)->isHidden());
    controller->showImages();
    EXPECT_TRUE(controller->geometryView()->isHidden());
    EXPECT_FALSE(window.display()->view2D(0)->isHidden());
    // Destroyed while the window is alive, so the controller has to take its views out of the
    // display itself.
    controller.reset();
    EXPECT_TRUE(window.display()->extraViews().empty());
  }
  // The host may delete its window (and the views it shows) before the controller.
  auto window = std::make_unique<MainWindowBase>();
  auto controller = std::make_unique<Controller>(&calibration);
  controller->init();
  controller->showFrame(0);
  // The opposite order: the window goes first, and the controller's destructor must not touch
  // views that were deleted with it. The test passes if this does not crash.
  window.reset();
  controller.reset();
}

TEST_F(CalibrationControllerTest, TheFactoryGivesTheCalibrationItsController) {
  auto set = GuiTest::projections(2);
  ConeBeamCalibration calibration(set.get());
  CTAlgorithmControllerFactory factory;
  // The caller owns what the factory returns, hence the unique_ptr.
  std::unique_ptr<AlgorithmController> controller(factory.create(&calibration));
  EXPECT_NE(dynamic_cast<ConeBeamCalibrationController*>(controller.get()), nullptr);
}

// --- a whole sweep ------------------------------------------------------------------------------------------

class CalibrationSweepControllerTest : public CalibrationControllerTest {
protected:
  // The description of the sweep is made once for the suite and shared. Each test draws its own
  // image set from it, so one test's edits do not reach another.
  static void SetUpTestSuite() {
    CalibrationControllerTest::SetUpTestSuite();
    s_sweep = new Testing::BeadSweep;
    s_sweep->frames = 36;
    s_sweep->width = 640;
    s_sweep->height = 480;
    s_sweep->pixelSize = 0.45;
    s_sweep->principalOffset = {6, -4};
  }
  // Undone in reverse order: the sweep first, then what the base suite set up.
  static void TearDownTestSuite() {
    delete s_sweep;
    CalibrationControllerTest::TearDownTestSuite();
  }
  /// A fresh set of the sweep and a calibration set up for it (its phantom, pixel size and bead sizes).
  void makeCalibration() {
    m_set = s_sweep->draw(3);
    // Points into this test's temporary folder, which thereby becomes the data folder and the
    // default output folder.
    m_set->properties()->setParam("filename", m_data.path().toStdString() + "/sweep.nrrd");
    m_calibration = std::make_unique<ConeBeamCalibration>(m_set.get());
    Properties keys = s_sweep->calibrationKeys();
    keys.setParam("pointExtractionMatchingThreshold", 40);
    keys.setParam("pointExtractionMinDiameter", 3.0);
    keys.setParam("pointExtractionMaxDiameter", 20.0);
    // Point optimisation is switched off after the sweep's own keys were taken, so this value is
    // the one in force.
    keys.setParam("optimizePoints", false);
    m_calibration->configure(&keys);
    // Cleared so that a controller made later falls back to the folder of the data. Tests that
    // want another folder set it after this call and before making the controller.
    m_calibration->setOutputFolder("");
  }
  static inline Testing::BeadSweep* s_sweep = nullptr;
  QTemporaryDir m_data;
  std::unique_ptr<SharedImageSet> m_set;
  // Declared after m_set and therefore destroyed before it, since the calibration was given a bare
  // pointer to that set.
  std::unique_ptr<ConeBeamCalibration> m_calibration;
};

// Drives one controller through the whole sequence with button clicks. The later parts depend on
// the earlier ones: the run uses the lists left by tracking and by the deletion in frame 3, and
// the picture checks use the cameras that this run produced.
TEST_F(CalibrationSweepControllerTest, ExtractTrackEditSaveAndRun) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  makeCalibration();
  Controller controller(m_calibration.get());
  controller.init();
  EXPECT_EQ(controller.outputFolder(), m_data.path().toStdString());
  auto const& u = controller.ui();

  u.pushButtonExtractAll->click();
  ASSERT_EQ(controller.points().size(), 36u);
  EXPECT_EQ(m_set->focus(), 35);  // each frame is shown as it is done
  u.pushButtonTrackPoints->click();
  auto const phantom = s_sweep->phantom();
  for (int j = 0; j < 36; ++j) {
    auto const& frame = controller.points()[static_cast<std::size_t>(j)];
    // Stops the test on a wrong count, because later steps rely on complete frames.
    ASSERT_EQ(frame.size(), phantom.size()) << "frame " << j;
    std::vector<int> seen(phantom.size(), 0);
    for (PointInfo const& p : frame) {
      // The range is asserted first, since the id is used as an index right below.
      ASSERT_GE(p.trackId, 0);
      ASSERT_LT(p.trackId, static_cast<int>(phantom.size()));
      ++seen[static_cast<std::size_t>(p.trackId)];
      // Track t is bead t, where the drawing put it.
      Eigen::Vector2d const truth = s_sweep->project(j, phantom[static_cast<std::size_t>(p.trackId)]);
      // The positions are compared with the analytic projection of the same bead, in pixels, so
      // swapped tracks fail even though each id occurs once.
      EXPECT_LT(std::hypot(p.x - truth.x(), p.y - truth.y()), 0.3) << "frame " << j << " track " << p.trackId;
    }
    for (int s : seen) EXPECT_EQ(s, 1) << "frame " << j;
  }

  // Delete the first listed point of frame 3 in the editor, then save.
  u.pushButtonShowPointEditor->click();
  EXPECT_TRUE(controller.pointEditor()->isVisible());
  controller.showFrame(3);
  // A copy, because the entry disappears from the list on deletion.
  PointInfo const removed = controller.points()[3][0];
  controller.pointEditor()->pointList()->setCurrentRow(0);
  controller.pointEditor()->findChild<QPushButton*>("pushButtonDelete")->click();
  ASSERT_EQ(controller.points()[3].size(), phantom.size() - 1);
  // A subfolder keeps this file out of the output folder, where a later check requires that the
  // run writes no points.txt.
  QString const saved = m_data.path() + "/edited/points.txt";
  QDir().mkpath(m_data.path() + "/edited");
  answerDialogs(saved);
  u.pushButtonSavePoints->click();
  {
    // A separate calibration with the same number of frames reads the file back, so the check does
    // not depend on anything the edited one still holds in memory.
    auto blank = GuiTest::projections(36);
    ConeBeamCalibration reader(blank.get());
    ASSERT_TRUE(reader.loadImagePoints(saved.toStdString()));
    PointLists read;
    reader.imagePoints(read);
    ASSERT_EQ(read.size(), 36u);
    EXPECT_EQ(read[3].size(), phantom.size() - 1);
    for (PointInfo const& p : read[3]) EXPECT_FALSE(p.x == removed.x && p.y == removed.y);
    // Frame 4 is complete, so the deletion affected frame 3 alone.
    EXPECT_EQ(read[4].size(), phantom.size());
  }

  // Run on tracked points: calibrates, saves the results (not the points) into the output folder.
  Log::ScopedCapture log;
  u.pushButtonRun->click();
  std::string const out = controller.outputFolder();
  // Results, and the run's intermediate files moved in from their scratch folder.
  for (char const* name : {"phantom.txt", "K.txt", "R.txt", "t.txt", "X.txt", "deviceParameters.xml", "X0.txt"})
    EXPECT_TRUE(Filesystem::isFile(out + "/" + name)) << name;
  EXPECT_FALSE(Filesystem::isFile(out + "/points.txt"));
  EXPECT_TRUE(log->contains(Log::Info, kCategory, "SrcDetDist "));
  EXPECT_FALSE(log->containsText("Calibration failed"));
  auto const& d = m_calibration->deviceParameters();
  EXPECT_NEAR(d.sourceDetDistance, s_sweep->sdd, 2);
  EXPECT_NEAR(d.sourcePatDistance, s_sweep->spd, 2);
  // Only the size of the range is compared, not its sign.
  EXPECT_NEAR(std::abs(d.angleRange), s_sweep->range, 0.1);
  EXPECT_LE(m_calibration->meanReprojectionError(), 0.3);
  // The view shows the calibrated cameras; the trajectory plots are filled.
  GlGeometryView* view = controller.glGeometryView();
  ASSERT_EQ(view->sources().size(), 36u);
  // Each drawn source has to be the centre of its calibrated camera, -R^T t, in the order of the
  // frames.
  for (int j = 0; j < 36; ++j)
    EXPECT_LT((view->sources()[static_cast<std::size_t>(j)] - m_calibration->rotations()[static_cast<std::size_t>(j)].transpose() *
                                                                  -m_calibration->translations()[static_cast<std::size_t>(j)])
                  .norm(),
              1e-6);
  EXPECT_FALSE(controller.geometryView()->isHidden());
  EXPECT_TRUE(window.display()->view2D(0)->isHidden());
  EXPECT_FALSE(controller.positionPlot()->isHidden());
  EXPECT_EQ(controller.positionPlot()->plot()->curves().size(), 4u);
  // Three objects for each bead and one more for the scene.
  EXPECT_EQ(controller.resultObjects().size(), 3 * phantom.size() + 1);

  // The 36 calibrated cameras as a picture: every source line starts blue, the shown frame's orange.
  view->m_highlightedFrame = -1;
  controller.geometryView()->resize(480, 360);
  QImage const image = controller.geometryView()->grabView();
  EXPECT_TRUE(image.save(QString::fromStdString((std::filesystem::temp_directory_path() / "calibration-geometry.png").string()), "PNG"));
  int blueStarts = 0;
  for (int j = 0; j < 36; ++j) {
    // Samples a point 8 units along the ray, close to the source, where the line still has its
    // starting colour.
    Eigen::Vector3d const w = view->viewState().project(view->sources()[static_cast<std::size_t>(j)] +
                                                        8.0 * view->directions()[static_cast<std::size_t>(j)]);
    // Projected y counts from the bottom and image rows from the top: with a height of 360, y = 0
    // is row 359.
    int const x = static_cast<int>(std::floor(w.x())), y = view->height() - 1 - static_cast<int>(std::floor(w.y()));
    bool hit = false;
    // Looks at the 3 x 3 pixels around the position, since a thin line may be rasterised one pixel
    // away. Clamping keeps the lookup inside the image.
    for (int dy = -1; dy <= 1 && !hit; ++dy)
      for (int dx = -1; dx <= 1 && !hit; ++dx) {
        QColor const c = image.pixelColor(std::clamp(x + dx, 0, image.width() - 1), std::clamp(y + dy, 0, image.height() - 1));
        hit = c.blue() > 200 && c.red() < 100;
      }
    blueStarts += hit ? 1 : 0;
  }
  EXPECT_EQ(blueStarts, 36);

  // Close above the phantom: each bead shows its pink initial-point sphere (drawn last of the three sets) just
  // left of its centre, where no label text reaches (labels run to the right of their anchors).
  controller.interaction3D()->reset(false);
  // The reset comes first, so the translation starts from a known view and not from the one left
  // by showing the result.
  controller.interaction3D()->setTranslation(0, 0, -300);
  QImage const beads = controller.geometryView()->grabView();
  EXPECT_TRUE(beads.save(QString::fromStdString((std::filesystem::temp_directory_path() / "calibration-beads.png").string()), "PNG"));
  int pink = 0;
  for (Eigen::Vector3d const& b : m_calibration->phantomPoints()) {
    Eigen::Vector3d const w = view->viewState().project(b + Eigen::Vector3d(-0.5, 0.2, 0));
    QColor const c = beads.pixelColor(static_cast<int>(std::floor(w.x())), view->height() - 1 - static_cast<int>(std::floor(w.y())));
    // Pink (1, 0, 0.5) at any brightness of the shading.
    pink += (c.red() > 120 && c.green() < 40 && std::abs(c.blue() - c.red() / 2) < 25) ? 1 : 0;
  }
  EXPECT_EQ(pink, static_cast<int>(phantom.size()));
}

// A run that starts with a progress already cancelled has to fail with an error, leave the output
// folder empty and leave the plots without curves.
TEST_F(CalibrationSweepControllerTest, FailedRunWritesNothing) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  makeCalibration();
  // Extraction and tracking run before the cancelled progress is attached, so that only the
  // calibration run sees it.
  m_calibration->extractPoints(-1);
  m_calibration->trackPoints();
  QTemporaryDir out;
  m_calibration->setOutputFolder(out.path().toStdString());
  Controller controller(m_calibration.get());
  controller.init();
  Progress cancelled;
  cancelled.cancel();
  m_calibration->setProgress(&cancelled);
  Log::ScopedCapture log;
  controller.ui().pushButtonRun->click();
  // Detached before the local progress object goes out of scope, as the calibration lives on in
  // the fixture.
  m_calibration->setProgress(nullptr);
  EXPECT_TRUE(log->contains(Log::Error, kCategory, "Calibration failed"));
  EXPECT_TRUE(QDir(out.path()).isEmpty()) << QDir(out.path()).entryList().join(", ").toStdString();
  EXPECT_TRUE(controller.positionPlot()->plot()->curves().empty());
}

// No scratch folder can be made (the temporary folder refuses new folders): the run says where it tried, writes
// nothing and keeps the set's geometry.
TEST_F(CalibrationSweepControllerTest, RunWithoutAScratchFolderWritesNothing) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  makeCalibration();
  m_calibration->extractPoints(-1);
  m_calibration->trackPoints();
  QTemporaryDir out;
  m_calibration->setOutputFolder(out.path().toStdString());
  Controller controller(m_calibration.get());
  controller.init();
  bool const useMatrices = ConeBeamMetadata::get(*m_set)->geometry().useMatrices;
  char const* before = std::getenv("TMPDIR");
  // Copied into a string, because changing the environment may invalidate the pointer that getenv
  // returned.
  std::string const kept = before ? before : "";
  ::setenv("TMPDIR", "/proc", 1);
  Log::ScopedCapture log;
  controller.ui().pushButtonRun->click();
  // Restored directly after the run and before any check, so later tests find their temporary
  // folder again. An originally unset variable is unset, not left empty.
  if (before) ::setenv("TMPDIR", kept.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(log->contains(Log::Error, kCategory, "Calibration failed: cannot make a scratch folder in /proc"));
  EXPECT_TRUE(QDir(out.path()).isEmpty()) << QDir(out.path()).entryList().join(", ").toStdString();
  // A run that fails this early must not have switched the set to using matrices.
  EXPECT_EQ(ConeBeamMetadata::get(*m_set)->geometry().useMatrices, useMatrices);
  EXPECT_TRUE(controller.positionPlot()->plot()->curves().empty());
}

// The results cannot reach the output folder (a file stands where it should be): the run says so, names the
// folder that keeps them, and reports no success.
TEST_F(CalibrationSweepControllerTest, ResultsThatCannotBeMovedAreKeptAndReported) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  makeCalibration();
  m_calibration->extractPoints(-1);
  m_calibration->trackPoints();
  QTemporaryDir out;
  // An ordinary file called "results" makes it impossible to create the folder "results/run"
  // beneath it. This holds whatever rights the test runs with.
  QFile blocker(out.path() + "/results");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  m_calibration->setOutputFolder((out.path() + "/results/run").toStdString());
  Controller controller(m_calibration.get());
  controller.init();
  Log::ScopedCapture log;
  controller.ui().pushButtonRun->click();
  EXPECT_TRUE(log->containsText("Calibration failed: cannot write " + (out.path() + "/results/run/").toStdString()));
  EXPECT_TRUE(controller.positionPlot()->plot()->curves().empty());
  // The kept folder holds the run's files.
  std::string kept;
  for (auto const& e : log->records()) {
    auto const at = e.message.find("the run's files stay in ");
    // The searched phrase is 24 characters long, so the rest of the message after it is the
    // folder's path.
    if (at != std::string::npos) kept = e.message.substr(at + 24);
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(QDir(QString::fromStdString(kept)).isEmpty());
  // The run keeps this folder on purpose, outside the test's own temporary folder, so the test has
  // to remove it.
  Filesystem::removeAll(kept);
}

// The results replace an earlier run's whole or not at all: with one of them blocked (a folder stands where
// "t.txt" goes) none replaces its earlier file and nothing of the run is left in the folder; once the way is
// free all are replaced together and no staging folder stays.
TEST_F(CalibrationSweepControllerTest, ResultsReplaceTheEarlierOnesWholeOrNotAtAll) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  makeCalibration();
  m_calibration->extractPoints(-1);
  m_calibration->trackPoints();
  QTemporaryDir out;
  std::string const dir = out.path().toStdString();
  // Marked contents allow the test to tell an earlier file from a replaced one.
  for (char const* name : {"K.txt", "R.txt", "X.txt", "phantom.txt"})
    ASSERT_TRUE(Filesystem::writeFileAtomic(dir + "/" + name, std::string("earlier ") + name));
  ASSERT_TRUE(QDir().mkpath(out.path() + "/t.txt"));
  m_calibration->setOutputFolder(dir);
  Controller controller(m_calibration.get());
  controller.init();
  // Lists hidden entries too, so a leftover staging folder cannot be missed, and sorts them
  // because the comparison below is made on one string.
  auto entries = [&] {
    QStringList list = QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    list.sort();
    return list.join(" ").toStdString();
  };
  {
    Log::ScopedCapture log;
    controller.ui().pushButtonRun->click();
    EXPECT_TRUE(log->containsText("Calibration failed: cannot write " + dir + "/t.txt: a folder is in the way"));
    // The failed run keeps its files elsewhere; they are removed here so that the test leaves
    // nothing behind.
    for (auto const& e : log->records()) {
      auto const at = e.message.find("the run's files stay in ");
      if (at != std::string::npos) Filesystem::removeAll(e.message.substr(at + 24));
    }
  }
  for (char const* name : {"K.txt", "R.txt", "X.txt", "phantom.txt"})
    EXPECT_EQ(Filesystem::readText(dir + "/" + name).value_or(""), std::string("earlier ") + name) << name;
  // Exactly the four earlier files and the blocking folder: no new result was added, not even one
  // that would have had a free place.
  EXPECT_EQ(entries(), "K.txt R.txt X.txt phantom.txt t.txt");

  // Frees the place for t.txt. The second run uses the same controller, so a failed run must not
  // prevent a later one.
  ASSERT_TRUE(QDir(out.path() + "/t.txt").removeRecursively());
  Log::ScopedCapture log;
  controller.ui().pushButtonRun->click();
  EXPECT_FALSE(log->containsText("Calibration failed"));
  for (char const* name : {"K.txt", "R.txt", "X.txt", "phantom.txt", "t.txt"}) {
    std::string const text = Filesystem::readText(dir + "/" + name).value_or("");
    // A missing or unreadable file reads as empty and fails here, just like one that still has its
    // earlier text.
    EXPECT_FALSE(text.empty() || text.starts_with("earlier")) << name;
  }
  // A successful run writes more files than the five checked above, so this looks for leftover
  // names and does not compare the whole list.
  EXPECT_EQ(entries().find(".tessarin-staging"), std::string::npos) << entries();
  EXPECT_EQ(entries().find(".new"), std::string::npos) << entries();
}

TEST_F(CalibrationSweepControllerTest, CancellingExtractionAfterFrameTen) {
  TESSARIN_REQUIRE_GL();
  MainWindowBase window;
  makeCalibration();
  Controller controller(m_calibration.get());
  controller.init();
  // Cancels once eleven of the 36 frames are done.
  struct Canceller : Progress::Listener {
    Progress* progress;
    void progressChanged(Progress const&, double fraction, std::string const&) override {
      // The slack of 1e-9 absorbs rounding in the fraction, so the cancel comes with the eleventh
      // finished frame and not with the twelfth.
      if (fraction >= 11.0 / 36.0 - 1e-9) progress->cancel();
    }
  };
  Progress progress;
  Canceller canceller;
  canceller.progress = &progress;
  progress.addListener(&canceller);
  m_calibration->setProgress(&progress);
  controller.onExtractPointsAll();
  // Removed before the listener and the progress go out of scope; the calibration's pointer to the
  // progress is cleared a few lines below.
  progress.removeListener(&canceller);
  // The caller's progress has to be attached again, or still, once the controller's extraction is
  // over.
  EXPECT_EQ(m_calibration->progress(), &progress);
  m_calibration->setProgress(nullptr);
  // Cancelling keeps the full list of 36 frames: the eleven finished ones, 0 to 10, have points
  // and the others are empty.
  ASSERT_EQ(controller.points().size(), 36u);
  for (int j = 0; j < 36; ++j)
    EXPECT_EQ(controller.points()[static_cast<std::size_t>(j)].empty(), j > 10) << "frame " << j;
  // The view stays on the last frame that was completed.
  EXPECT_EQ(m_set->focus(), 10);
}

}  // namespace CalibrationControllerCases
}  // namespace Tessarin::CT
