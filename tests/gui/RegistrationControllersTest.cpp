// The registration controllers in a main window on llvmpipe: the 64^3 ellipsoid phantom and two analytic
// shots of it (tests/registration/EllipsoidPhantom.h) whose true pose is the identity iso-matrix.
#include <gtest/gtest.h>

#include <QSpinBox>

#include <QCheckBox>
#include <QComboBox>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QtTest/QTest>

#include <Eigen/Geometry>

#include "Core/Log.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Mesh.h"
#include "Lib/MemImage.h"
#include "Lib/TypedImage.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/MaskEditorController.h"
#include "Widgets/OptimizationDialog.h"
#include "Widgets/NumberSpinBox.h"
#include "Widgets/TransformationMatrixWidget.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "Lib/AlgorithmFactory.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "gui/ConeBeamSimulationController.h"
#include "gui/GuiFixtures.h"
#include "simulation/ConeBeamSimulation.h"
#include "gui/HistoryEntryTableModel.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "gui/Mesh2D3DRegistrationController.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "gui/XRay2D3DRegistrationInitializationController.h"
#include "Reg/SimilarityMeasureWrapper.h"
#include "GL/GlObject.h"
#include "registration/Eos2D3DRegistrationAlgorithm.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "gui/RegistrationWindowFixture.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "plugin/CTAlgorithmFactory.h"

namespace Tessarin::CT {
namespace {

// Edge length of the square test shots in pixels. It also sizes the window fixture, scales
// reprojection errors and gives the centre pixel: column 16 of row 16 sits at element 16 * 32 + 16
// = 528.
constexpr int kShot = 32;
using Phase = XRay2D3DRegistrationHistoryEntry::ComputationPhase;

/// The driver with its readiness decided by the test and its initialisations counted.
class CountingDriver : public XRay2D3DRegistrationAlgorithm {
public:
  using XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm;
  // The answer comes from the test's flag alone and the base class is not asked, so a test can
  // make the driver refuse although its data would allow an initialisation.
  bool canInitialize() override { return ready; }
  bool initialize() override {
    // Counted before the base class runs, so an attempt that fails is counted too. The base call
    // still does the real work, which is why a successful click also adds a history row.
    ++calls;
    return XRay2D3DRegistrationAlgorithm::initialize();
  }
  bool ready = true;
  int calls = 0;
};

// Records what the controller tells a panel instead of acting on it. The inherited constructor
// takes the same arguments as the real panels, so the fake fits in a built-in slot or the custom
// one.
class FakePanel : public XRay2D3DRegistrationInitializationController {
public:
  using XRay2D3DRegistrationInitializationController::XRay2D3DRegistrationInitializationController;
  std::string name() const override { return label; }
  void afterInitialization() override { ++initialised; }
  void onSceneChanged() override { ++scenes; }
  // Keeps the last state it was told. Tests read it together with isHidden(), because a panel that
  // is not selected must be hidden and also have its annotations off.
  void setAnnotationsVisible(bool on) override { annotations = on; }
  std::string label = "Fake";
  // Counters rather than flags, so a test can tell one notification from a repeated one.
  int initialised = 0, scenes = 0;
  bool annotations = false;
};

/// Stands for the pose interaction of an X-ray view: remembers its shot index.
struct ShotInteraction : ViewInteraction {
  // The tests expect shot -1 in the single shared DRR view and 0, 1 and so on when each shot has a
  // view of its own.
  ShotInteraction(InteractiveView& v, int shot) : ViewInteraction(v), shot(shot) {}
  bool sceneEvent(QEvent*) override { return false; }
  int shot;
};

/// Installs panel and interaction makers for one test.
struct Makers {
  // The makers are static state of the controller class and are consulted while a controller is
  // being set up, so a Makers object must exist before open() is called. The panel maker captures
  // this, so the object has to stay in place for as long as the maker is installed.
  Makers() {
    XRay2D3DRegistrationAlgorithmController::setPanelMaker(
        [this](int slot, XRay2D3DRegistrationAlgorithm& a, ImageView2D& v, ViewGroup& g, MainWindowBase& w) {
          // Slot 2 is built on the key-point initialisation, slots 0 and 1 on the point-direction
          // one. Both branches are cast to the common base because the conditional operator needs
          // one type for its two results.
          XRay2D3DRegistrationInitialization* init =
              slot == 2 ? static_cast<XRay2D3DRegistrationInitialization*>(a.initKeyPoints())
                        : static_cast<XRay2D3DRegistrationInitialization*>(a.initPointDirection());
          auto p = std::make_unique<FakePanel>(nullptr, v, g, *init, w);
          p->label = "Panel " + std::to_string(slot);
          // The returned unique_ptr carries the ownership away; this raw pointer is for looking
          // only and dangles once the panel is deleted. The array has three entries, so a slot
          // must lie in 0 to 2.
          panels[std::size_t(slot)] = p.get();
          return p;
        });
    // Two functions are passed: the first makes an interaction for a view, the second hands an
    // existing one a new shot index. The second reports whether it recognised the interaction,
    // which lets the controller reuse it instead of adding another to the same view.
    XRay2D3DRegistrationAlgorithmController::setViewInteractionMaker(
        {[](ImageView2D& v, XRay2D3DRegistrationAlgorithm&, MainWindowBase*, int shot) {
           return std::make_unique<ShotInteraction>(v, shot);
         },
         [](ViewInteraction& i, int shot) {
           // A view can carry interactions of other kinds. For those the cast gives null, nothing
           // is changed and the function returns false.
           auto* s = dynamic_cast<ShotInteraction*>(&i);
           if (s) s->shot = shot;
           return s != nullptr;
         }});
  }
  // Empty makers bring back the built-in panels and interactions. Without this the static panel
  // maker would keep a dangling this and the next test to open a controller would call it.
  ~Makers() {
    XRay2D3DRegistrationAlgorithmController::setPanelMaker({});
    XRay2D3DRegistrationAlgorithmController::setViewInteractionMaker({});
  }
  std::array<FakePanel*, 3> panels{};
};

// Shot indices of the test interactions in a view, in the view's own order; interactions of other
// types are skipped. Comparing the whole vector checks the number as well: {0} means one
// interaction for shot 0, while {0, 0} would reveal a doubled one.
std::vector<int> shotIndices(ImageView2D* v) {
  std::vector<int> out;
  for (ViewInteraction* i : v->interactions())
    if (auto* s = dynamic_cast<ShotInteraction*>(i)) out.push_back(s->shot);
  return out;
}

// Reads the similarity back from the status bar. The prefix "Similarity " has 11 characters, so
// mid(11) starts at the number. A different message fails the expectation but does not stop the
// test, and the value returned is then 0 if the rest is no number.
double similarityShown(MainWindowBase& w) {
  QString const text = w.statusBar()->currentMessage();
  EXPECT_TRUE(text.startsWith("Similarity ")) << text.toStdString();
  return text.mid(11).toDouble();
}

// Mean distance (shot pixels) between the phantom's ellipsoid centres projected with a geometry and with
// the true one, over both shots.
double reprojectionError(ConeBeamGeometry const& g) {
  // The reference geometry is built anew here, so moving the shots in a test cannot change what
  // the error is measured against.
  ConeBeamGeometry const truth = test::trueGeometry();
  double sum = 0;
  int n = 0;
  for (int i = 0; i < 2; ++i)
    for (auto const& e : test::phantom()) {
      // Projects the centre, divides by w and scales by half the shot size, so a normalised offset
      // of 0.25 becomes 0.25 * 16 = 4 pixels. The position of the image origin does not matter,
      // since the two results are only subtracted from each other.
      auto pixel = [&](ConeBeamGeometry const& geo) {
        Eigen::Vector4d const c = geo.matrix(i, 2) * e.centre.homogeneous();
        return Eigen::Vector2d(c.head<2>() / c.w() * (kShot / 2.0));
      };
      sum += (pixel(g) - pixel(truth)).norm();
      ++n;
    }
  // n is the number of ellipsoids times two shots. The phantom must hold at least one ellipsoid,
  // or this divides by zero.
  return sum / n;
}

class RegistrationControllersTest : public test::RegistrationWindowTest<kShot> {
protected:
  // Returns the live geometry, not a copy: setIsoMatrix() on it moves the shots that an open
  // registration works with. The set must carry cone-beam metadata, because the pointer is
  // dereferenced unchecked.
  ConeBeamGeometry& geometry(SharedImageSet& s) { return ConeBeamMetadata::get(s)->geometry(); }

  // Opens a registration of the fixture's shots and volume in the window and returns the driver
  // and its controller. The window owns both, so the pointers are good until closeAlgorithm(). The
  // controller is null when the window made one of another type, hence the assertion that follows
  // each call. Driver can be a subclass such as CountingDriver.
  template <typename Driver = XRay2D3DRegistrationAlgorithm>
  std::pair<Driver*, XRay2D3DRegistrationAlgorithmController*> open(int levels = 3) {
    auto owned = std::make_unique<Driver>(*m_shots, *s_volume);
    Driver* reg = owned.get();
    // Set before the driver is handed over, so that the controller is built for the right number
    // of levels.
    reg->p_numResolutionLevels = levels;
    auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(window->addAlgorithm(std::move(owned)));
    return {reg, c};
  }
};

// Follows the history table through its first rows. Opening alone gives the entry for the starting
// pose; an initialisation in the default NOOP mode, which needs no points, appends the second and
// makes Compute available.
TEST_F(RegistrationControllersTest, HistoryShowsOriginalThenInitialization) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  auto* model = c->historyModel();
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "ID");
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Computation Phase");
  EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Comment");
  EXPECT_FALSE(model->headerData(0, Qt::Vertical).isValid());
  EXPECT_EQ(model->data(model->index(0, 1)).toString(), "Original");

  ASSERT_EQ(reg->p_initializationMode.value(), XRay2D3DRegistrationAlgorithm::NOOP);
  c->initializeButton()->click();
  ASSERT_EQ(model->rowCount(), 2);  // the table followed the driver's history signal
  EXPECT_EQ(model->data(model->index(1, 1)).toString(), "Initialization");
  EXPECT_TRUE(reg->p_initialized.value());
  EXPECT_TRUE(c->computeButton()->isEnabled());

  // Any phase outside 1..3 shows "Unknown " with its blank.
  reg->history().emplace_back(7, geometry(*m_shots), Phase::Unknown, reg->numShots());
  // The entry was put into the container directly, without the driver announcing it, so the table
  // has to be told by hand before its new row is read.
  model->update();
  EXPECT_EQ(model->data(model->index(2, 1)).toString(), "Unknown ");
  // The ID column shows the entry's own number, 7 here, and not its row, which is 2.
  EXPECT_EQ(model->data(model->index(2, 0)).toInt(), 7);
}

TEST_F(RegistrationControllersTest, HistoryCommentsAreEditedInPlace) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  auto* model = c->historyModel();
  QModelIndex const comment = model->index(0, 2);
  EXPECT_TRUE(model->flags(comment) & Qt::ItemIsEditable);
  EXPECT_FALSE(model->flags(model->index(0, 1)) & Qt::ItemIsEditable);

  int changes = 0;
  // Counts the change signals of the comment, so the test can tell a real edit from one that
  // stores the same text again or is refused.
  reg->history()[0].p_comment.signalValueChanged.connect(nullptr, [&] { ++changes; });
  ASSERT_TRUE(model->setData(comment, QString::fromUtf8("Ausgangslage \u00fcberpr\u00fcft"), Qt::EditRole));
  EXPECT_EQ(reg->history()[0].p_comment.value(), "Ausgangslage \u00fcberpr\u00fcft");
  EXPECT_EQ(changes, 1);
  // The editor opens with the comment, not an empty field.
  EXPECT_EQ(model->data(comment, Qt::EditRole).toString(), QString::fromUtf8("Ausgangslage \u00fcberpr\u00fcft"));
  // Setting the text that is already there is accepted, so the call returns true, yet the value
  // does not change and no second signal is sent.
  EXPECT_TRUE(model->setData(comment, QString::fromUtf8("Ausgangslage \u00fcberpr\u00fcft"), Qt::EditRole));
  EXPECT_EQ(changes, 1);

  // Column 2 is the editable comment column, so for this index it is the row that has to cause the
  // refusal: row 3 in a history with one entry. The model must outlive the table of cases, because
  // the index refers to it.
  QStandardItemModel longer(4, 3);  // a valid index at a row this history does not have
  struct Case {
    char const* what;
    QModelIndex index;
    int role;
  } const refused[] = {
      {"id column", model->index(0, 0), Qt::EditRole},
      {"phase column", model->index(0, 1), Qt::EditRole},
      {"display role", comment, Qt::DisplayRole},
      {"row past the end", longer.index(3, 2), Qt::EditRole},
  };
  for (Case const& k : refused) {
    EXPECT_FALSE(model->setData(k.index, "x", k.role)) << k.what;
    EXPECT_EQ(reg->history()[0].p_comment.value(), "Ausgangslage \u00fcberpr\u00fcft") << k.what;
  }
  // Still the one change from the first edit: the refused calls sent no signal either.
  EXPECT_EQ(changes, 1);
}

TEST_F(RegistrationControllersTest, SelectingTheFirstRowRestoresTheOriginalPose) {
  TESSARIN_REQUIRE_GL();
  Eigen::Matrix4d const original = Pose::eulerToMat(Eigen::Vector3d(3, -2, 1), Eigen::Vector3d(2, 0, -1));
  // Set before the registration is opened, because the first history entry records the pose found
  // at that time.
  geometry(*m_shots).setIsoMatrix(original);
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  c->initializeButton()->click();
  // The matrix editor writes the iso-matrix and the views follow.
  Eigen::Matrix4d const moved = Pose::eulerToMat(Eigen::Vector3d(-9, 4, 6), Eigen::Vector3d(0, 5, 0));
  // Emits the editor's signal as typing would. The signal carries the iso-matrix itself, whereas
  // the boxes of the editor show its inverse, so no inversion is needed here.
  c->matrixWidget()->matrixChanged.emitSignal(moved);
  ASSERT_TRUE(geometry(*m_shots).isoMatrix().isApprox(moved, 1e-12));

  QTableView* table = c->historyView();
  // Selecting a single cell is enough to restore the pose of its row. The expectations below look
  // at both the shots and the matrix editor, since the two must not drift apart.
  table->selectionModel()->select(table->model()->index(0, 1), QItemSelectionModel::ClearAndSelect);
  EXPECT_TRUE(geometry(*m_shots).isoMatrix().isApprox(original, 1e-9));
  EXPECT_TRUE(c->matrixWidget()->matrix().isApprox(original, 1e-9));

  // Deselecting restores nothing.
  c->matrixWidget()->matrixChanged.emitSignal(moved);
  // Clearing the selection also fires the selection signal, now with nothing selected. If that
  // were taken for row 0, the pose would jump back to the original; it has to stay at the moved
  // one.
  table->selectionModel()->clearSelection();
  EXPECT_TRUE(geometry(*m_shots).isoMatrix().isApprox(moved, 1e-12));
}

TEST_F(RegistrationControllersTest, ComputeWithOneLevelRaisesTheShownSimilarity) {
  TESSARIN_REQUIRE_GL();
  Eigen::Matrix4d const error = Pose::eulerToMat(Eigen::Vector3d(4, -4, 3), Eigen::Vector3d(2, -2, 2));
  geometry(*m_shots).setIsoMatrix(error);
  double const startError = reprojectionError(geometry(*m_shots));
  // Guards the test itself: the starting pose must be off by more than a pixel on average, or
  // halving the error later would prove little.
  ASSERT_GT(startError, 1.0);
  auto [reg, c] = open(1);
  ASSERT_TRUE(c);
  // Caps the optimiser's evaluations to bound the run time. With one level, nested registration 0
  // does the whole computation.
  reg->nestedRegAlg(0)->optimizer()->maxEval = 150;
  c->initializeButton()->click();
  // Read after the initialisation, which writes the similarity of the starting pose to the status
  // bar; Compute later replaces the message.
  double const before = similarityShown(*window);
  // The masks are switched on first so that the checks after Compute can see them being switched
  // off. With masks off from the start those checks would pass without showing anything.
  c->showMasksButton()->click();
  ASSERT_TRUE(c->showMasks());
  EXPECT_EQ(reg->shots().components().get<DisplayOptions2d>()->maskingMode(), 1);

  c->computeButton()->click();
  ASSERT_EQ(reg->status(), Algorithm::Success);
  double const after = similarityShown(*window);
  RecordProperty("similarity", QString("%1 -> %2").arg(before).arg(after).toStdString());
  EXPECT_GT(after, before);
  EXPECT_LT(reprojectionError(geometry(*m_shots)), 0.5 * startError);
  // The compute hides the masks, and the button says so.
  EXPECT_FALSE(c->showMasks());
  EXPECT_FALSE(c->showMasksButton()->isChecked());
  EXPECT_EQ(reg->shots().components().get<DisplayOptions2d>()->maskingMode(), 0);
  // Index -1 stands for the DRR set of the single shared view, 0 and up for the sets per shot.
  // Those that do not exist are skipped. getOrCreate() also copes with a set that has no display
  // options yet.
  for (int j = -1; j < reg->shots().size(); ++j)
    if (SharedImageSet* drr = reg->nestedRegAlg(0)->drr(j)) {
      EXPECT_EQ(drr->components().getOrCreate<DisplayOptions2d>().maskingMode(), 0) << "DRR " << j;
    }
  // Row 2 follows "Original" in row 0 and "Initialization" in row 1.
  EXPECT_EQ(c->historyModel()->data(c->historyModel()->index(2, 1)).toString(), "Optimized");
}

TEST_F(RegistrationControllersTest, NumbersTypedIntoTheMatrixEditorMoveThePoseWhole) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open(1);
  ASSERT_TRUE(c);
  window->show();
  // Keyboard focus needs an active window, and the matrix tab has to be the current one for its
  // boxes to take the focus.
  QApplication::setActiveWindow(window.get());
  c->tabs()->setCurrentWidget(c->matrixWidget());
  struct Case {
    int row, column;
    char const* typed;
    double value;
  };
  // The editor shows the pose's inverse (where the volume sits in the shots' frame), as the user reads it.
  for (Case const& t : {Case{0, 3, "1.4", 1.4}, Case{1, 3, "-0.75", -0.75}, Case{2, 3, "12.25", 12.25},
                        Case{0, 3, "3e-2", 0.03}, Case{1, 3, "2.5", 2.5}, Case{2, 3, "-1.25", -1.25}}) {
    SCOPED_TRACE(t.typed);
    NumberSpinBox* box = c->matrixWidget()->box(t.row, t.column);
    box->setFocus(Qt::MouseFocusReason);
    // Selecting everything makes the typed text replace the old number instead of being inserted
    // into it. The Tab key then leaves the box, which commits the value.
    box->selectAll();
    QTest::keyClicks(box, t.typed);
    QTest::keyClick(box, Qt::Key_Tab);
    QApplication::processEvents();
    // Computed from the shots again for every case, so the value is checked after its whole way
    // from the box through the inversion into the geometry.
    Eigen::Matrix4d const shown = geometry(*m_shots).isoMatrix().inverse();
    EXPECT_NEAR(shown(t.row, t.column), t.value, 1e-9);
    // Inverting twice may leave tiny rounding errors, which the tolerance of 1e-9 above allows.
    // Formatted with the argument 7, the number must come back as typed: 12.25 and not a neighbour
    // with a long tail.
    EXPECT_NEAR(NumberSpinBox::format(shown(t.row, t.column), 7).toDouble(), t.value, 1e-12);
    EXPECT_EQ(box->text().toDouble(), t.value) << box->text().toStdString();
  }
}

TEST_F(RegistrationControllersTest, CancelInEitherLevelLeavesTheShotsWhereTheyWere) {
  TESSARIN_REQUIRE_GL();
  for (bool fine : {false, true}) {
    SCOPED_TRACE(fine ? "fine level" : "coarse level");
    // Both passes begin from the same wrong pose, so the outcome of the first cannot influence the
    // second.
    geometry(*m_shots).setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(4, -4, 3), Eigen::Vector3d(2, -2, 2)));
    auto [reg, c] = open(2);
    ASSERT_TRUE(c);
    // No tolerance ends a level: only its evaluation limit or the Cancel does.
    ASSERT_TRUE(reg->nestedRegAlg(0)->optimizer());
    reg->nestedRegAlg(0)->optimizer()->relTolX = 0.0;
    reg->nestedRegAlg(0)->optimizer()->relTolF = 0.0;
    c->initializeButton()->click();
    ASSERT_TRUE(c->computeButton()->isEnabled());
    Eigen::Matrix4d const before = geometry(*m_shots).isoMatrix();
    // The coarse level has shots of its own with their own geometry. A cancelled run must put that
    // pose back as well, so it is recorded apart from the pose of the full shots.
    Eigen::Matrix4d const coarseBefore = geometry(*reg->ownedShotsWithGeom(1)).isoMatrix();
    int const historyBefore = c->historyModel()->rowCount();
    bool coarseSeen = false;
    // Holds the evaluation count at the moment of the click. The value -1 means that Cancel has
    // not been pressed yet, so it also works as the flag that stops the timer from pressing twice.
    int atClick = -1;
    QElapsedTimer sinceClick;
    std::shared_ptr<Optimizer> opt;  // the one Compute made from the optimisation settings
    QTimer watch;
    // With interval 0 the timer fires whenever the event loop turns. Compute runs inside click()
    // further down, so the test can act during the run only through events handled while it is
    // going on.
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (atClick >= 0) return;
      if (!c->computeDialog()) return;
      bool const coarse = reg->p_currentResolutionLevel == 1;
      // The level property alone cannot identify the fine stage, as it may already be 0 before the
      // coarse stage has begun. The fine stage therefore counts as running only after level 1 has
      // been seen.
      coarseSeen |= coarse;
      bool const inLevel = fine ? coarseSeen && !coarse : coarse;
      opt = reg->nestedRegAlg(0)->optimizer();
      // Waits for three evaluations in the wanted level, so that the click lands in a running
      // optimisation and not in its setup. The optimiser is fetched anew on each tick because
      // Compute may replace it.
      if (!inLevel || !opt || opt->evaluations() < 3) return;
      atClick = opt->evaluations();
      sinceClick.start();
      // Takes the first push button found in the dialog as Cancel; another button added to the
      // dialog could be picked instead. The ASSERT that follows leaves only this callback, not the
      // whole test.
      auto* cancel = c->computeDialog()->findChild<QPushButton*>();
      ASSERT_NE(cancel, nullptr);
      cancel->click();
    });
    watch.start();
    // Returns only when the computation has ended. The timer callback runs within this call, and
    // the locals it captures by reference are still alive then.
    c->computeButton()->click();
    watch.stop();
    // The time is recorded for the test report and has no limit attached; -1 is written if Cancel
    // was never pressed.
    RecordProperty(fine ? "fine level: click to closed dialog (ms)" : "coarse level: click to closed dialog (ms)",
                   int(sinceClick.isValid() ? sinceClick.elapsed() : -1));
    ASSERT_GE(atClick, 0) << "the level was never seen running; status " << reg->status() << " evaluations "
                          << (reg->nestedRegAlg(0)->optimizer() ? reg->nestedRegAlg(0)->optimizer()->evaluations() : -1)
                          << " coarse seen " << coarseSeen;
    // The click is seen at the next evaluation's report: the level stops there, far before its limit.
    EXPECT_LE(opt->evaluations() - atClick, 1);
    // Shows that the cancellation ended the run: a level that used up its limit would have stopped
    // without it.
    EXPECT_LT(opt->evaluations(), opt->maxEval.value());
    EXPECT_EQ(reg->status(), Algorithm::Cancelled);
    EXPECT_EQ(c->computeDialog(), nullptr) << "the dialog closed";
    EXPECT_TRUE(window->statusBar()->currentMessage().endsWith("cancelled")) << window->statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(geometry(*m_shots).isoMatrix().isApprox(before, 1e-12));
    EXPECT_TRUE(geometry(*reg->ownedShotsWithGeom(1)).isoMatrix().isApprox(coarseBefore, 1e-12));
    EXPECT_TRUE(c->matrixWidget()->matrix().isApprox(before, 1e-12)) << "the editor shows the pose kept";
    EXPECT_EQ(c->historyModel()->rowCount(), historyBefore) << "nothing recorded as optimised";
    // Closed inside the loop so that the second pass opens a new driver on the same shots. From
    // here on reg and c must not be used.
    window->closeAlgorithm(reg);
    QApplication::processEvents();
  }
}

TEST_F(RegistrationControllersTest, InitializeAsksTheDriverOnlyWhenReady) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open<CountingDriver>();
  ASSERT_TRUE(c);
  struct Case {
    bool ready;
    int calls;
    std::size_t rows;
    // The cases build on each other, since the call count and the history are not reset. The
    // refused click leaves 0 calls and the one original row; the accepted one then brings 1 call
    // and a second row, without a warning.
    bool warned;
  } const cases[] = {{false, 0, 1, true}, {true, 1, 2, false}};
  for (Case const& k : cases) {
    reg->ready = k.ready;
    // A new capture for each case, so the warning of the first click cannot be found again in the
    // second.
    Log::ScopedCapture log;
    c->initializeButton()->click();
    EXPECT_EQ(reg->calls, k.calls) << k.ready;
    EXPECT_EQ(reg->history().size(), k.rows) << k.ready;
    EXPECT_EQ(log->contains(Log::Warning, "CT.XRay2D3DRegistration.Controller", "Algorithm not ready for initialization"),
              k.warned);
  }
}

TEST_F(RegistrationControllersTest, ResolutionLevelsOutsideTheDriverAreRefused) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open(3);
  ASSERT_TRUE(c);
  // The registration displayed before the refused calls. Comparing the pointer afterwards shows
  // that the display was left alone.
  Gl2D3DRegistration* shown = c->nestedRegistrationController()->regDRR();
  // With three levels the valid ones are 0 to 2, so these are the nearest values outside on either
  // side.
  for (int level : {-1, 3}) {
    c->onResolutionLevelChanged(level);
    EXPECT_EQ(c->optimizationDialog(), nullptr) << level;
    EXPECT_EQ(c->nestedRegistrationController()->regDRR(), shown) << level;
  }
  // Valid levels: one dialog, its parameter rows made once (the driver optimises the 17 global values).
  for (int level : {0, 1, 2, 1}) c->onResolutionLevelChanged(level);
  OptimizationDialog* dialog = c->optimizationDialog();
  ASSERT_TRUE(dialog);
  // The sequence above ended at level 1, so that level's registration is the one displayed.
  EXPECT_EQ(c->nestedRegistrationController()->regDRR(), reg->nestedRegAlg(1));
  c->onResolutionLevelChanged(2);
  EXPECT_EQ(c->optimizationDialog(), dialog);
  EXPECT_EQ(dialog->parameterNames().size(), ConeBeamGeometry::numPars());
  // The dialog edits the optimiser of level 0 although level 2 is the one displayed: the settings
  // do not follow the level.
  EXPECT_EQ(dialog->optimizer(), reg->nestedRegAlg(0)->optimizer());

  // A run from the dialog at a level the driver does not have only logs.
  for (int level : {3, -1}) {
    // Writes the property directly and so goes around the range check of
    // onResolutionLevelChanged(). The dialog's run has to check the level again for itself.
    reg->p_currentResolutionLevel.setValue(level);
    Eigen::Matrix4d const before = geometry(*m_shots).isoMatrix();
    Log::ScopedCapture log;
    dialog->run();
    EXPECT_TRUE(log->contains(Log::Error, "CT.XRay2D3DRegistration.Controller", "Invalid resolution configuration")) << level;
    // Compared exactly and without a tolerance, because a refused run must not write the pose at
    // all.
    EXPECT_EQ(geometry(*m_shots).isoMatrix(), before);
  }
}

TEST_F(RegistrationControllersTest, RemovingTheShotsClosesTheRegistration) {
  TESSARIN_REQUIRE_GL();
  // The shots move into the window's data model, which owns them from now on; m_shots is empty
  // afterwards. This lets the test remove them the way a user would.
  SharedImageSet* shots = static_cast<SharedImageSet*>(window->dataModel().add(std::move(m_shots)));
  auto owned = std::make_unique<XRay2D3DRegistrationAlgorithm>(*shots, *s_volume);
  Algorithm* reg = owned.get();
  auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->nestedRegistrationController());
  // A QPointer turns null when its widget is deleted, so it can be asked safely about a controller
  // that may be gone.
  QPointer<QWidget> alive(c);
  window->dataModel().remove(shots);
  // The nested controllers go at once; the driver is closed from the event loop.
  EXPECT_FALSE(c->nestedRegistrationController());
  EXPECT_FALSE(c->geometryEditor());
  EXPECT_FALSE(c->maskEditorController());
  // The driver is still listed at this point: removing the data must not delete it at once, while
  // the removal is still being handled.
  EXPECT_EQ(window->algorithms(), std::vector<Algorithm*>{reg});
  QCoreApplication::sendPostedEvents();
  QTimer::singleShot(0, [] {});
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->algorithms().empty());
  EXPECT_TRUE(alive.isNull());
}

// The shots go at once and the registration closes from the event loop: a paint in between must not reach them.
TEST_F(RegistrationControllersTest, RemovedShotsAreNotPaintedBeforeTheClose) {
  TESSARIN_REQUIRE_GL();
  SharedImageSet* shots = static_cast<SharedImageSet*>(window->dataModel().add(std::move(m_shots)));
  auto owned = std::make_unique<XRay2D3DRegistrationAlgorithm>(*shots, *s_volume);
  auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  ImageView2D* view = c->view2D();
  ViewGroup* group = c->viewGroup();
  ASSERT_TRUE(view && group);
  auto const shown = view->visibleData();
  // Makes sure that the shots were on display to begin with, otherwise their absence after the
  // removal would mean nothing.
  ASSERT_NE(std::find(shown.begin(), shown.end(), shots), shown.end());
  window->dataModel().remove(shots);
  auto const after = view->visibleData();
  EXPECT_EQ(std::find(after.begin(), after.end(), shots), after.end());
  for (Data* d : group->visibleData()) EXPECT_NE(d, static_cast<Data*>(shots));
  // grabView() draws immediately, before the event loop has had a chance to run the deferred
  // close. That is the gap in which a view still holding the removed shots would read freed
  // memory.
  view->grabView();
  for (int i = 0; i < 3; ++i) group->viewMPR(i)->grabView();
  group->view3D()->grabView();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->algorithms().empty());
}

// Registrations borrow the window's geometry controller: closing it, or one of two registrations, leaves the
// other one working.
TEST_F(RegistrationControllersTest, TheGeometryControllerAndARegistrationClosedFirst) {
  TESSARIN_REQUIRE_GL();
  auto geometry = std::make_unique<ConeBeamGeometryAlgorithm>(*m_shots);
  // The algorithm is built by hand and not through the menu, so its name is given here.
  geometry->setFactoryInfo(Algorithm::FactoryInfo("", "Cone-beam Geometry", DataList()));
  Algorithm* geometryAlgorithm = geometry.get();
  ASSERT_TRUE(dynamic_cast<ConeBeamGeometryController*>(window->addAlgorithm(std::move(geometry))));
  std::array<Gl2D3DRegistration*, 2> regs{};
  std::array<Gl2D3DRegistrationController*, 2> controllers{};
  for (int i = 0; i < 2; ++i) {
    auto owned = std::make_unique<Gl2D3DRegistration>(m_shots.get(), s_volume.get());
    regs[std::size_t(i)] = owned.get();
    controllers[std::size_t(i)] = dynamic_cast<Gl2D3DRegistrationController*>(window->addAlgorithm(std::move(owned)));
    ASSERT_TRUE(controllers[std::size_t(i)]);
  }
  // One registration goes first, then the geometry controller that both had borrowed. What remains
  // has lost its geometry controller and its neighbour, and must neither use nor notify them.
  window->closeAlgorithm(regs[0]);
  window->closeAlgorithm(geometryAlgorithm);
  ASSERT_EQ(window->algorithms(), std::vector<Algorithm*>{regs[1]});
  Gl2D3DRegistrationController* c = controllers[1];
  QPushButton* reset = c->findChild<QPushButton*>("reset");
  ASSERT_TRUE(reset);
  reset->click();  // tells the geometry editors, of which none is left
  // The returned number is not needed. The call is made for its check that the reset wrote a
  // similarity to the status bar, which shows that the remaining controller still works.
  similarityShown(*window);
  window->closeAlgorithm(regs[1]);
  EXPECT_TRUE(window->algorithms().empty());
}

TEST_F(RegistrationControllersTest, AClosedControllerLeavesNoPendingClose) {
  TESSARIN_REQUIRE_GL();
  SharedImageSet* shots = static_cast<SharedImageSet*>(window->dataModel().add(std::move(m_shots)));
  auto owned = std::make_unique<XRay2D3DRegistrationAlgorithm>(*shots, *s_volume);
  Algorithm* reg = owned.get();
  ASSERT_TRUE(window->addAlgorithm(std::move(owned)));
  // Schedules a close from the event loop, which the next line overtakes by closing the
  // registration directly.
  window->dataModel().remove(shots);
  window->closeAlgorithm(reg);  // before the deferred close runs
  // Replaces the shots that were moved away, because open() dereferences m_shots.
  m_shots = test::shots(test::trueGeometry(), 2, kShot, kShot);
  auto other = open();  // the same addresses may come back: this one must stay open
  ASSERT_TRUE(other.second);
  // A close left over from the first controller would run here. If it went by address alone it
  // could hit the new registration, and the count below would drop to 0.
  QCoreApplication::processEvents();
  EXPECT_EQ(window->algorithms().size(), 1u);
}

TEST_F(RegistrationControllersTest, ClosingTheXRayControllerTearsDownInOrder) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  // Setting no panel must be harmless even when the custom slot is already empty.
  c->setCustomInitializationController(nullptr);
  c->setCustomInitializationController(
      std::make_unique<FakePanel>(nullptr, *c->view2D(), *c->viewGroup(), *reg->initKeyPoints(), *window));
  ASSERT_TRUE(c->panel(3));
  EXPECT_EQ(c->modeSelector()->itemText(3), "Custom");
  c->advancedBox()->click();
  ASSERT_TRUE(c->optimizationDialog());
  EXPECT_TRUE(c->optimizationDialog()->isVisible());
  Gl2D3DRegistrationController* nested = c->nestedRegistrationController();
  ASSERT_TRUE(nested && c->geometryEditor() && c->maskEditorController());
  EXPECT_TRUE(window->controllerFrame(nested));
  EXPECT_FALSE(window->controllerFrame(nested)->expanded());

  std::vector<std::string> order;
  // Starts as true, the failing value, so the test also fails if the dialog is never destroyed and
  // the callback does not run.
  bool nestedShownAtDialogEnd = true;
  QObject::connect(c->optimizationDialog(), &QObject::destroyed, [&] {
    order.push_back("dialog");
    // The address serves only to look up the frame. The nested controller is still alive here,
    // since the expected order destroys it after the dialog.
    nestedShownAtDialogEnd = window->controllerFrame(nested) != nullptr;
  });
  QObject::connect(c->panel(3), &QObject::destroyed, [&] { order.push_back("panels"); });
  QObject::connect(c->geometryEditor(), &QObject::destroyed, [&] { order.push_back("geometry editor"); });
  QObject::connect(nested, &QObject::destroyed, [&] { order.push_back("registration controller"); });
  QObject::connect(c->maskEditorController(), &QObject::destroyed, [&] { order.push_back("mask editor"); });
  // The callbacks write to locals of this test, so the close has to happen here and not when the
  // fixture takes the window down.
  window->closeAlgorithm(reg);
  EXPECT_EQ(order, (std::vector<std::string>{"dialog", "panels", "geometry editor", "registration controller",
                                             "mask editor"}));
  EXPECT_FALSE(nestedShownAtDialogEnd);
  EXPECT_TRUE(window->algorithms().empty());
}

TEST_F(RegistrationControllersTest, MultipleDrrsGiveOneViewPerShot) {
  TESSARIN_REQUIRE_GL();
  auto three = test::shots(test::trueGeometry(), 3, kShot, kShot);
  auto owned = std::make_unique<Gl2D3DRegistration>(three.get(), s_volume.get());
  Gl2D3DRegistration* reg = owned.get();
  auto* c = dynamic_cast<Gl2D3DRegistrationController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->views().size(), 1u);

  c->setMultipleDRRs(true);
  // setMultipleDRRs() changes how many views there are; this call then fills them with the data to
  // show.
  c->selectionChanged();
  std::vector<ImageView2D*> const views = c->views();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_TRUE(reg->p_multipleDRRs.value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(views[std::size_t(i)]) << i;
    auto const shown = views[std::size_t(i)]->visibleData();
    ASSERT_GE(shown.size(), 2u) << i;
    // The DRR comes first and the shot second. For view i both must belong to shot i, and the
    // shot's image is the very one in the source set, not a copy.
    EXPECT_EQ(shown[0], reg->drr(i)) << i;
    EXPECT_EQ(shown[1], c->projectionSet(i)) << i;
    EXPECT_EQ(c->projectionSet(i)->get(0), three->get(i)) << i;
  }
  EXPECT_NE(views[0], views[1]);
  // The display's view 0 was there before the controller, so the controller's three views take the
  // places 1 to 3.
  EXPECT_EQ(window->display()->view2D(3), views[2]);

  // Watches the two surplus views, because the raw pointers in views cannot tell whether their
  // targets still exist.
  QPointer<ImageView2D> second(views[1]), third(views[2]);
  c->setMultipleDRRs(false);
  ASSERT_EQ(c->views().size(), 1u);
  EXPECT_EQ(c->views()[0], views[0]);
  EXPECT_FALSE(reg->p_multipleDRRs.value());
  // The views no longer needed are gone, not just hidden.
  EXPECT_TRUE(second.isNull());
  EXPECT_TRUE(third.isNull());
  EXPECT_EQ(window->display()->view2D(2), nullptr);

  // Closing removes and deletes the controller's last view too.
  QPointer<ImageView2D> first(views[0]);
  window->closeAlgorithm(reg);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(window->display()->view2D(1), nullptr);
}

TEST_F(RegistrationControllersTest, CopyDrrTwiceGivesTwoIndependentSets) {
  TESSARIN_REQUIRE_GL();
  auto owned = std::make_unique<Gl2D3DRegistration>(m_shots.get(), s_volume.get());
  Gl2D3DRegistration* reg = owned.get();
  auto* c = dynamic_cast<Gl2D3DRegistrationController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  SharedImageSet* drr = reg->drr(-1);
  ASSERT_TRUE(drr && drr->get(0));
  MemImage const* source = drr->get(0)->mem();
  ASSERT_TRUE(source);
  // The pixel in the middle serves as a fingerprint of the DRR, which both copies must reproduce
  // and keep.
  double const centre = source->valueAt(kShot / 2, kShot / 2);
  EXPECT_GT(centre, 0.0);  // the phantom's middle is dense

  // New data is appended at the end, so the two copies are found at the positions before and
  // before + 1.
  std::size_t const before = window->dataModel().size();
  auto* button = c->findChild<QPushButton*>("copyDrr");
  ASSERT_TRUE(button);
  button->click();
  button->click();
  auto const data = window->dataModel().data();
  ASSERT_EQ(data.size(), before + 2);
  auto* a = dynamic_cast<SharedImageSet*>(data[before]);
  auto* b = dynamic_cast<SharedImageSet*>(data[before + 1]);
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->get(0), b->get(0));
  ASSERT_NE(a->get(0), drr->get(0));
  EXPECT_DOUBLE_EQ(a->get(0)->mem()->valueAt(kShot / 2, kShot / 2), centre);
  // Overwrites the centre pixel of the first copy, element 16 * 32 + 16 = 528. If the copies
  // shared memory with each other or with the DRR, the value -5 would turn up in one of the checks
  // below.
  a->get(0)->mem()->setElementFromDouble(std::size_t(kShot / 2) * kShot + kShot / 2, -5.0);
  EXPECT_DOUBLE_EQ(b->get(0)->mem()->valueAt(kShot / 2, kShot / 2), centre);
  EXPECT_DOUBLE_EQ(drr->get(0)->mem()->valueAt(kShot / 2, kShot / 2), centre);

  // Reset puts the construction-time geometry back and tells the editors.
  Eigen::Matrix4d const start = geometry(*m_shots).isoMatrix();
  geometry(*m_shots).setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(5, 0, 0), Eigen::Vector3d(0, 0, 4)));
  int told = 0;
  c->geometryChanged.connect(nullptr, [&] { ++told; });
  c->findChild<QPushButton*>("reset")->click();
  EXPECT_TRUE(geometry(*m_shots).isoMatrix().isApprox(start, 1e-12));
  // Exactly one notification for a reset, so the editors do not refresh twice for the same change.
  EXPECT_EQ(told, 1);
}

TEST_F(RegistrationControllersTest, MeshControllerRemovesItsSyntheticCTBeforeTheRegistration) {
  TESSARIN_REQUIRE_GL();
  std::vector<Eigen::Vector3d> v;
  // The eight corners of a box: bit 0 of k chooses the sign of x, bit 1 that of y and bit 2 that
  // of z. For k = 5, binary 101, this gives (10, -8, 6). The twelve triangles below use these
  // numbers, two for each face.
  for (int k = 0; k < 8; ++k) v.emplace_back(k & 1 ? 10 : -10, k & 2 ? 8 : -8, k & 4 ? 6 : -6);
  std::vector<Eigen::Vector3i> f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                    {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  Mesh mesh(std::move(v), std::move(f));
  auto owned = std::make_unique<Mesh2D3DRegistrationAlgorithm>(*m_shots, mesh);
  Mesh2D3DRegistrationAlgorithm* alg = owned.get();
  auto* c = dynamic_cast<Mesh2D3DRegistrationController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  DefaultAlgorithmController* synthetic = c->syntheticCTController();
  ASSERT_TRUE(synthetic);
  ASSERT_TRUE(window->controllerFrame(synthetic));
  EXPECT_FALSE(window->controllerFrame(synthetic)->expanded());
  // Both frames carry a title: the panel's and the collapsed synthetic CT's (they came up empty).
  auto titleOf = [](QWidget* frame) {
    // Looks at the frame's direct children only, so buttons inside the embedded panel are not
    // mistaken for the title. The close button is passed over, and a frame without another tool
    // button gives an empty string.
    for (auto* b : frame->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly))
      if (b->objectName() != "closeController") return b->text().toStdString();
    return std::string();
  };
  ASSERT_TRUE(window->controllerFrame(c));
  EXPECT_EQ(titleOf(window->controllerFrame(c)), "Mesh 2D-3D Registration");
  EXPECT_EQ(titleOf(window->controllerFrame(synthetic)), "Synthetic CT From Mesh");
  SharedImageSet* volume = &alg->m_registration.volume();
  ViewGroup* group = c->viewGroup();
  auto const& visible = group->visibleData();
  EXPECT_NE(std::find(visible.begin(), visible.end(), volume), visible.end());

  // Both start as false, so the test also fails if the nested controller is never destroyed.
  bool syntheticGoneFirst = false, volumeHiddenFirst = false;
  QObject::connect(c->nestedRegistrationController(), &QObject::destroyed, [&] {
    // Taken at the moment the registration controller goes. By then the synthetic CT's frame must
    // have left the window and the volume must have left the views, because both depend on things
    // the registration is about to release.
    syntheticGoneFirst = window->controllerFrame(synthetic) == nullptr;
    auto const& now = group->visibleData();
    volumeHiddenFirst = std::find(now.begin(), now.end(), volume) == now.end();
  });
  window->closeAlgorithm(alg);
  EXPECT_TRUE(syntheticGoneFirst);
  EXPECT_TRUE(volumeHiddenFirst);
}

TEST_F(RegistrationControllersTest, TheSelectorShowsOnePanelAndItsAnnotations) {
  TESSARIN_REQUIRE_GL();
  // Declared before open() so that the controller is built with the fake panels, and therefore
  // destroyed after the local pointers are last used.
  Makers makers;
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  for (int slot = 0; slot < 3; ++slot) ASSERT_EQ(c->panel(slot), makers.panels[std::size_t(slot)]) << slot;
  EXPECT_EQ(c->modeSelector()->itemText(0), "Manual registration");  // whatever the panel's name
  EXPECT_EQ(c->modeSelector()->itemText(1), "Panel 1");
  EXPECT_EQ(c->modeSelector()->itemText(2), "Panel 2");
  EXPECT_EQ(c->modeSelector()->itemText(3), "Custom");
  auto shown = [&] {
    std::vector<bool> v;
    // isHidden() tells whether the panel itself was hidden. isVisible() would also depend on its
    // parents and could be false for the selected panel too.
    for (FakePanel* p : makers.panels) v.push_back(!p->isHidden() && p->annotations);
    return v;
  };
  EXPECT_EQ(shown(), (std::vector<bool>{true, false, false}));  // NOOP: the manual slot
  for (FakePanel* p : makers.panels) EXPECT_GE(p->scenes, 1);

  // Ends with mode 0, so the initialisation clicked afterwards runs in a mode that needs no
  // points. Mode 3 comes before it to check that an empty custom slot leaves all three fakes
  // hidden.
  for (int mode : {2, 1, 3, 0}) {
    c->modeSelector()->setCurrentIndex(mode);
    EXPECT_EQ(int(reg->p_initializationMode.value()), mode);
    std::vector<bool> expected(3, false);
    if (mode < 3) expected[std::size_t(mode)] = true;
    EXPECT_EQ(shown(), expected) << mode;  // the empty custom slot is skipped
  }
  // Only the selected mode's panel hears of a successful initialisation.
  c->initializeButton()->click();
  EXPECT_EQ(makers.panels[0]->initialised, 1);
  EXPECT_EQ(makers.panels[1]->initialised + makers.panels[2]->initialised, 0);
}

TEST_F(RegistrationControllersTest, AnnotationsOnTheShotsSelectKeyPoints) {
  TESSARIN_REQUIRE_GL();
  Makers makers;
  // Added before the registration is opened, because the controller chooses its first mode from
  // the annotations it finds at that time.
  window->annotationModel().addAnnotation(m_shots.get(), std::make_unique<GlPoint>());
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(reg->p_initializationMode.value(), XRay2D3DRegistrationAlgorithm::KeyPoints);
  EXPECT_EQ(c->modeSelector()->currentIndex(), 2);
  EXPECT_FALSE(makers.panels[2]->isHidden());
  EXPECT_TRUE(makers.panels[0]->isHidden());
}

TEST_F(RegistrationControllersTest, CustomPanelNeedsInitAndSitsUnderTheSelector) {
  TESSARIN_REQUIRE_GL();
  auto reg = std::make_unique<XRay2D3DRegistrationAlgorithm>(*m_shots, *s_volume);
  {
    // Made directly and without init(), so it has no place for a panel yet. The panel offered must
    // be refused with an error, not kept for later.
    XRay2D3DRegistrationAlgorithmController early(reg.get());
    Log::ScopedCapture log;
    early.setCustomInitializationController(std::make_unique<FakePanel>(
        nullptr, *window->display()->view2D(0), *window->display()->viewGroup(0), *reg->initKeyPoints(), *window));
    EXPECT_TRUE(log->contains(Log::Error, "CT.XRay2D3DRegistration.Controller",
                              "init() needs to be called before setting a custom ini controller"));
    EXPECT_EQ(early.panel(3), nullptr);
  }
  // The custom mode is chosen while the slot is still empty, so the panel set later has to appear
  // at once, without a change of mode to trigger it.
  reg->p_initializationMode = XRay2D3DRegistrationAlgorithm::Custom;
  auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(window->addAlgorithm(std::move(reg)));
  ASSERT_TRUE(c);
  auto panel = std::make_unique<FakePanel>(nullptr, *c->view2D(), *c->viewGroup(), *c->registration()->initKeyPoints(),
                                           *window);
  QPointer<FakePanel> first(panel.get());
  c->setCustomInitializationController(std::move(panel));
  ASSERT_TRUE(c->panel(3));
  EXPECT_FALSE(c->panel(3)->isHidden());
  // The selector has index 0 in this layout, so index 1 puts the panel directly below it.
  EXPECT_EQ(c->modeSelector()->parentWidget()->layout()->indexOf(c->panel(3)), 1);
  c->setCustomInitializationController(std::make_unique<FakePanel>(nullptr, *c->view2D(), *c->viewGroup(),
                                                                   *c->registration()->initKeyPoints(), *window));
  EXPECT_TRUE(first.isNull());  // the replaced panel is deleted
  EXPECT_EQ(c->modeSelector()->itemText(3), "Custom");
}

// Without replaced makers the controller builds its own panels and gives each DRR view the pose interaction.
TEST_F(RegistrationControllersTest, BuiltInPanelsAndPoseInteractionsByDefault) {
  TESSARIN_REQUIRE_GL();
  using ManualPanel = XRay2D3DRegistrationManualInitializationController;
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  EXPECT_NE(dynamic_cast<ManualPanel*>(c->panel(0)), nullptr);
  EXPECT_NE(dynamic_cast<XRay2D3DRegistrationInitializationPointDirectionController*>(c->panel(1)), nullptr);
  EXPECT_NE(dynamic_cast<XRay2D3DRegistrationInitializationKeyPointsController*>(c->panel(2)), nullptr);
  EXPECT_EQ(c->panel(3), nullptr);
  EXPECT_EQ(c->modeSelector()->itemText(1), "Point + Direction");
  EXPECT_EQ(c->modeSelector()->itemText(2), "Key Points");
  auto poseInteractions = [](ImageView2D* v) {
    int n = 0;
    // The comparison adds 1 for each interaction of the pose type and 0 for others, so a view
    // given two of them would be counted as 2.
    for (ViewInteraction* i : v->interactions()) n += dynamic_cast<ManualPanel::ManualInitializationViewInteraction*>(i) != nullptr;
    return n;
  };
  Gl2D3DRegistrationController* nested = c->nestedRegistrationController();
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->views().size(), 1u);
  EXPECT_EQ(poseInteractions(nested->views()[0]), 1);
  // Two shots lead to two views. The first existed already and keeps its interaction, so this is
  // where a second one could be added by mistake.
  c->multipleDrrButton()->click();
  ASSERT_EQ(nested->views().size(), 2u);
  for (ImageView2D* v : nested->views()) EXPECT_EQ(poseInteractions(v), 1) << "one per view, not doubled";
}

TEST_F(RegistrationControllersTest, OneDrrPerShotGivesEveryViewItsShotInteraction) {
  TESSARIN_REQUIRE_GL();
  Makers makers;
  auto [reg, c] = open();
  ASSERT_TRUE(c);
  Gl2D3DRegistrationController* nested = c->nestedRegistrationController();
  ASSERT_EQ(nested->views().size(), 1u);
  EXPECT_EQ(shotIndices(nested->views()[0]), std::vector<int>{-1});

  c->multipleDrrButton()->click();
  std::vector<ImageView2D*> const views = nested->views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(reg->nestedRegAlg(0)->p_multipleDRRs.value());
  // The first view's interaction is given shot 0, not doubled; the new view gets one for shot 1.
  EXPECT_EQ(shotIndices(views[0]), std::vector<int>{0});
  EXPECT_EQ(shotIndices(views[1]), std::vector<int>{1});

  // The same button switches back. The remaining view's interaction must return from shot 0 to -1,
  // or it would stay tied to a single shot.
  c->multipleDrrButton()->click();
  ASSERT_EQ(nested->views().size(), 1u);
  EXPECT_EQ(shotIndices(nested->views()[0]), std::vector<int>{-1});
}

TEST_F(RegistrationControllersTest, ShowMasksReachesShotsAndDrrsOfEveryLevel) {
  TESSARIN_REQUIRE_GL();
  auto [reg, c] = open(3);
  ASSERT_TRUE(c);
  // Gives -1 when the set is null or has no display options, which differs from both real modes, 0
  // and 1. Absent options therefore fail the check instead of passing as masks off.
  auto masking = [&](SharedImageSet* s) {
    auto const* o = s ? s->components().get<DisplayOptions2d>() : nullptr;
    return o ? o->maskingMode() : -1;
  };
  // The button toggles, so the first click is expected to switch the masks on and the second to
  // switch them off again, on the shots of each level and on its DRR if there is one.
  for (bool on : {true, false}) {
    c->showMasksButton()->click();
    ASSERT_EQ(c->showMasks(), on);
    for (int l = 0; l < 3; ++l) {
      Gl2D3DRegistration* r = reg->nestedRegAlg(l);
      EXPECT_EQ(masking(r->shots()), on ? 1 : 0) << l;
      if (SharedImageSet* d = r->drr(-1)) { EXPECT_EQ(masking(d), on ? 1 : 0) << l; }
    }
  }
}

TEST_F(RegistrationControllersTest, WeightsArrivingLaterAreShownAsHalfTransparentColour) {
  TESSARIN_REQUIRE_GL();
  auto owned = std::make_unique<Gl2D3DRegistration>(m_shots.get(), s_volume.get());
  Gl2D3DRegistration* reg = owned.get();
  auto* c = dynamic_cast<Gl2D3DRegistrationController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->weightsBox()->isChecked());
  EXPECT_EQ(c->weightImage(0), nullptr);

  // The shots' own images stand in as weights, so comparing pointers below can show that they were
  // wrapped.
  reg->setWeightImages({m_shots->get(0), m_shots->get(1)});
  EXPECT_TRUE(c->weightsBox()->isChecked());
  ASSERT_EQ(c->weightImageCount(), 2);
  EXPECT_EQ(c->weightImage(1)->get(0), m_shots->get(1));  // wrapped, not copied
  EXPECT_EQ(c->weightImage(2), nullptr);
  EXPECT_EQ(c->weightImage(-1), nullptr);
  EXPECT_EQ(c->weightImage(0)->name(), "Weight");
  auto const& tf = c->weightImage(0)->components().get<DisplayOptions2d>()->transferFunction();
  // Component 3 is the opacity, and it rises linearly to one half: weight 1.0 gives 0.5 and weight
  // 0.5 gives 0.25. The images underneath thus show through even at full weight.
  EXPECT_NEAR(tf.evaluate(1.0)[3], 0.5, 1e-12);
  EXPECT_NEAR(tf.evaluate(0.5)[3], 0.25, 1e-12);
  // The focus frame's view shows its DRR, the shots and its weights.
  auto const shown = c->view()->visibleData();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], reg->drr(-1));
  EXPECT_EQ(shown[2], c->weightImage(m_shots->focus()));

  reg->setWeightImages({});
  EXPECT_FALSE(c->weightsBox()->isChecked());
  EXPECT_EQ(c->weightImageCount(), 0);
  {
    Log::ScopedCapture log;
    // With no weights left the box can still be clicked; the controller must answer with a warning
    // and not show an empty image.
    c->weightsBox()->click();
    EXPECT_TRUE(log->contains(Log::Warning, "CT.Gl2D3DRegistration.Controller", "Empty weight image."));
  }
}

TEST_F(RegistrationControllersTest, SimilarityImageShowsAlone) {
  TESSARIN_REQUIRE_GL();
  auto owned = std::make_unique<Gl2D3DRegistration>(m_shots.get(), s_volume.get());
  Gl2D3DRegistration* reg = owned.get();
  // Chosen before the controller is made, since the similarity image checked below needs such a
  // measure.
  reg->similarityMeasure(0)->p_measure = SimilarityMeasureWrapper::LNCC;  // a measure with a per-pixel form
  auto* c = dynamic_cast<Gl2D3DRegistrationController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  c->similarityBox()->click();
  SharedImageSet* sim = reg->similarityImage();
  ASSERT_TRUE(sim && sim->size() == 1);
  EXPECT_EQ(c->view()->visibleData(), std::vector<SharedImageSet*>{sim});

  c->setMultipleDRRs(true);
  Log::ScopedCapture log;
  c->selectionChanged();
  EXPECT_TRUE(log->contains(Log::Warning, "CT.Gl2D3DRegistration.Controller",
                            "Similarity images per view not yet supported"));
  // The similarity image is not available per view, so each view must still show a single set
  // after the warning.
  for (ImageView2D* v : c->views()) EXPECT_EQ(v->visibleData().size(), 1u);

  c->similarityBox()->click();  // off: DRR and shot again
  EXPECT_EQ(reg->similarityImage(), nullptr);
  // Index 0 and no longer -1, because the controller now has one DRR per shot and view() shows the
  // first of them.
  EXPECT_EQ(c->view()->visibleData().front(), reg->drr(0));
}

TEST_F(RegistrationControllersTest, TheTwoViewRegistrationOpensTheXRayControllerInItsOwnView) {
  TESSARIN_REQUIRE_GL();
  SharedImageSet pair;  // a biplanar pair without geometry: the registration converts a copy
  for (int i = 0; i < 2; ++i) {
    auto m = TypedImage<unsigned short>::create(Eigen::Vector3i(48, 40, 1), 1);
    // A repeating ramp from 1000 to 1049. The rows are 48 pixels wide and the ramp 50 long, so it
    // shifts by two pixels from row to row and the image is not constant.
    for (std::size_t k = 0; k < m->elementCount(); ++k) (*m)[k] = static_cast<unsigned short>(1000 + k % 50);
    m->setSpacing(Eigen::Vector3d(0.18, 0.18, 1), true);
    pair.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(m))));
  }
  auto owned = std::make_unique<Eos2D3DRegistrationAlgorithm>(pair, *s_volume);
  Algorithm* reg = owned.get();
  auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ownsView2D());  // the converted shots are the registration's own
  QPointer<ImageView2D> own(c->view2D());
  ImageView2D* first = window->display()->view2D(0);
  // The registration brings its own shots, so they get a view of their own and the window's first
  // view is hidden meanwhile.
  EXPECT_NE(own.data(), first);
  EXPECT_TRUE(first->isHidden());
  EXPECT_EQ(own->visibleData(), std::vector<SharedImageSet*>{&c->registration()->shots()});
  window->closeAlgorithm(reg);
  EXPECT_TRUE(own.isNull());
  EXPECT_TRUE(first->isHidden());  // not shown again
}

TEST_F(RegistrationControllersTest, TheMenuEntryOpensTheXRayController) {
  TESSARIN_REQUIRE_GL();
  AlgorithmController* c = window->addAlgorithm("CT.XRay2D3DRegistration", DataList{s_volume.get(), m_shots.get()});
  auto* xray = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(c);
  ASSERT_TRUE(xray);
  // These shots belong to the caller and not to the registration, so the window's first view is
  // used and no extra one is made.
  EXPECT_EQ(xray->view2D(), window->display()->view2D(0));
  EXPECT_EQ(xray->view2D()->visibleData(), std::vector<SharedImageSet*>{m_shots.get()});
  EXPECT_EQ(xray->tabs()->count(), 3);
  EXPECT_EQ(xray->tabs()->tabText(2), "History");
  EXPECT_EQ(xray->modeSelector()->itemText(0), "Manual registration");
  EXPECT_EQ(xray->modeSelector()->currentIndex(), int(XRay2D3DRegistrationAlgorithm::NOOP));
  EXPECT_FALSE(xray->computeButton()->isEnabled());  // not initialised yet
  // The panel leaves out the state that other tabs show.
  std::vector<std::string> const keys = xray->propertiesWidget()->keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "numResolutionLevels"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "currentHistoryEntry"), keys.end());
}


// The README's registration route, at a small shot size: the simulation opened on the volume with its
// "Biplanar shot" preset picked in its list gives two shots of the whole volume, the registration opened on
// the volume and those shots, the pose moved by 5 and -4 mm through its "Edit X-Ray Geometry" matrix, Compute:
// the pose the shots were simulated with comes back.
TEST_F(RegistrationControllersTest, TheReadmeRouteRecoversAMovedPose) {
  TESSARIN_REQUIRE_GL();
  ConeBeamSimulation sim(*s_volume->get(0), nullptr);
  sim.setFactoryInfo({"ConeBeamSimulation", "Cone-beam Simulation", DataList{s_volume.get()}});
  ConeBeamSimulationController simPanel(&sim);
  simPanel.init();
  auto* presets = simPanel.findChild<QComboBox*>("comboBoxSimGeom");
  ASSERT_NE(presets, nullptr);
  // findText() returns -1 for an unknown name, which would clear the selection. The check for two
  // frames just below then catches a renamed preset.
  presets->setCurrentIndex(presets->findText("Biplanar shot"));
  ASSERT_EQ(sim.p_frames.value(), 2);
  for (char const* name : {"spinBoxWidth", "spinBoxHeight"}) {
    auto* box = simPanel.findChild<QSpinBox*>(name);
    ASSERT_NE(box, nullptr) << name;
    box->setValue(128);
  }
  auto* simulate = simPanel.findChild<QPushButton*>("pushButtonCompute");
  ASSERT_NE(simulate, nullptr);
  simulate->click();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  SharedImageSet* shots = nullptr;
  // Picks the last image set that carries cone-beam metadata, which tells the simulated shots
  // apart from plain volumes in the data model.
  for (Data* d : window->dataModel().data())
    if (auto* set = dynamic_cast<SharedImageSet*>(d); set && ConeBeamMetadata::get(*set)) shots = set;
  ASSERT_NE(shots, nullptr);
  ASSERT_EQ(shots->size(), 2);
  // The pose is read from the simulated shots and not assumed to be the identity, so the
  // comparison holds for whatever pose the preset uses.
  Eigen::Matrix4d const truth = geometry(*shots).isoMatrix();

  auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(
      window->addAlgorithm("CT.XRay2D3DRegistration", DataList{s_volume.get(), shots}));
  ASSERT_NE(c, nullptr);
  Eigen::Matrix4d moved = truth;
  moved(0, 3) += 5;
  moved(1, 3) -= 4;
  c->matrixWidget()->matrixChanged.emitSignal(moved);
  ASSERT_TRUE(geometry(*shots).isoMatrix().isApprox(moved, 1e-12));
  c->initializeButton()->click();
  ASSERT_TRUE(c->computeButton()->isEnabled());
  c->computeButton()->click();
  ASSERT_EQ(c->algorithm()->status(), Algorithm::Success) << c->lastFailure();
  Eigen::Matrix4d const found = geometry(*shots).isoMatrix();
  // Where the moved pose puts the volume's centre against where the true one does.
  Eigen::Vector3d const centre = Eigen::Vector3d::Zero();
  // For a centre at the origin the product leaves just the translation column of the difference,
  // here (5, -4, 0) with length sqrt(25 + 16), about 6.4 mm. An error in rotation alone would not
  // show in this measure.
  double const before = ((moved - truth) * centre.homogeneous()).head<3>().norm();
  double const after = ((found - truth) * centre.homogeneous()).head<3>().norm();
  RecordProperty("pose error (mm)", QString("%1 -> %2").arg(before).arg(after).toStdString());
  EXPECT_NEAR(before, std::hypot(5.0, 4.0), 1e-9);
  EXPECT_LT(after, 1.0) << "the pose back within a millimetre";
}

}  // namespace
}  // namespace Tessarin::CT
