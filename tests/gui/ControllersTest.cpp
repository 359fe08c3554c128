// The reconstruction, decorator, legacy-geometry and geometry-algorithm controllers in a main window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>

#include <filesystem>

#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/PlotView.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "corrections/metal/MetalArtifactReduction.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/GeometryAlgorithm.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/GeometryUtils.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/GlProjectiveObject.h"
#include "gui/GuiFixtures.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "gui/ReconstructionDecoratorControllers.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "reconstruction/Solver.h"
#include "reconstruction/handlers/LoggingHandler.h"
#include "registration/GeometrySelfCalibration.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
namespace {

// Gives each test its own main window. The tests pass no window to the controllers yet look for
// their effects in this one, so it has to exist before a controller's init(). Algorithms and
// controllers are locals of the test bodies and are therefore gone before TearDown() destroys the
// window.
class ControllersTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    // Must precede the window: a QWidget cannot be constructed without an application object.
    GuiTest::qtApp();
    window = std::make_unique<MainWindowBase>();
  }
  void TearDown() override { window.reset(); }
  std::unique_ptr<MainWindowBase> window;
};

// A constant, non-zero projection value, so that a reconstruction has something to put into the
// volume; the tests that look for a maximum above zero depend on it.
float ones(int, int, int) { return 1.0f; }

/// Configures `c` from `p`, failing the test for a key nothing read: a misspelt key would leave the value the
/// test states unset and the test meaningless.
void configureStrictly(Configurable& c, Properties const& p) {
  // Marks left by earlier reads would hide an unread key, so only the reads made by this
  // configure() call count.
  p.clearReadMarks();
  c.configure(&p);
  std::string unread;
  // Gathers the unread keys first, so that one failure message names them together.
  for (auto const& k : p.unreadKeys()) unread += " \"" + k + "\"";
  EXPECT_TRUE(unread.empty()) << "configured but not read:" << unread;
}

// Returns the first logging handler of the current solver, or null without a solver or such a
// handler. The handler sits in the solver's own list, so look it up after the solver has been
// chosen, not before.
LoggingHandler* loggingOf(ReconstructionAlgorithm& algorithm) {
  if (!algorithm.solver()) return nullptr;
  for (auto& h : algorithm.solver()->handlers())
    if (auto* l = dynamic_cast<LoggingHandler*>(h.get())) return l;
  return nullptr;
}

/// A 16^3 volume of 4 mm voxels in place of the 512^3 default, so the solvers run in moments.
void smallVolume(ReconstructionAlgorithm& algorithm) {
  // 16 voxels of 4 mm make a cube with 64 mm sides.
  ImageDescriptor d(PixelType::Float, 16, 16, 16, 1);
  d.setSpacing(Eigen::Vector3d(4, 4, 4), true);
  algorithm.setVolumeDescriptor(ImageDescriptorWorld(d));
}

TEST_F(ControllersTest, ReconstructionPresetVolumeAndCompute) {
  auto projections = GuiTest::projections(16, 16, 12, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  // The starting point that gives the next checks their meaning: the problem and solver found
  // after the controller is built are its preset, not the algorithm's default.
  ASSERT_EQ(algorithm.p_problem.value(), "none");
  ReconstructionAlgorithmController controller(&algorithm);
  EXPECT_EQ(algorithm.p_problem.value(), "LeastSquaresProblem");
  EXPECT_EQ(algorithm.p_solver.value(), "FDK");
  controller.init();
  ASSERT_EQ(window->dataModel().size(), 1u) << "the volume enters the data model at init";
  EXPECT_EQ(window->dataModel().data()[0], algorithm.reconstruction());
  // qobject_cast gives null for a missing editor or one of another widget class; the text is
  // compared only when there is a combo box.
  auto* problem = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("problem"));
  if (problem) { EXPECT_EQ(problem->currentText(), "LeastSquaresProblem"); }
  ASSERT_TRUE(window->display()->viewGroup(0)->hasObject(controller.volumeBox()->object()));
  EXPECT_TRUE(window->display()->view2D(0)->glView()->hasObject(controller.projectiveObject()));

  // click() returns after the compute has ended, so the status can be read on the next line.
  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  MemImage* volume = algorithm.reconstruction()->get(0)->mem();
  double maxValue = 0;
  // Takes absolute values, so a voxel of either sign counts as filled.
  for (std::size_t i = 0; i < volume->elementCount(); ++i) maxValue = std::max(maxValue, std::abs(volume->elementAsDouble(i)));
  EXPECT_GT(maxValue, 0.0) << "compute fills the volume in the data model";
  // Still one entry: the compute wrote into the volume that init had put there and did not add a
  // second.
  EXPECT_EQ(window->dataModel().size(), 1u);
}

// The panel's own "solver" box, chosen as a user chooses it: the algorithm takes the solver, and a compute with
// it (then with FDK again) fills the volume.
TEST_F(ControllersTest, TheSolverBoxChoosesTheSolver) {
  auto projections = GuiTest::projections(8, 8, 6, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  auto* solver = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("solver"));
  ASSERT_NE(solver, nullptr);
  EXPECT_EQ(solver->currentText(), "FDK");
  // findText() returns -1 for an unknown entry, and an index of -1 would clear the box's selection
  // instead of choosing a solver.
  ASSERT_GE(solver->findText("SART"), 0) << "the box offers the registered solvers";
  solver->setCurrentIndex(solver->findText("SART"));
  EXPECT_EQ(algorithm.p_solver.value(), "SART");
  ASSERT_NE(algorithm.solver(), nullptr);
  // One iteration keeps the SART run short. It is set on the solver object itself, so this has to
  // follow the choice of the solver.
  Properties iterations;
  iterations.setParam("maxIterations", 1);
  configureStrictly(*algorithm.solver(), iterations);
  controller.computeButton()->click();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  // The panel may have been built anew around the new solver: the box the user sees now.
  solver = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("solver"));
  ASSERT_NE(solver, nullptr);
  // Going back to FDK shows that the choice works in both directions and that a run with one
  // solver does not block the next.
  solver->setCurrentIndex(solver->findText("FDK"));
  EXPECT_EQ(algorithm.p_solver.value(), "FDK");
  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  MemImage* volume = algorithm.reconstruction()->get(0)->mem();
  double maxValue = 0;
  for (std::size_t i = 0; i < volume->elementCount(); ++i) maxValue = std::max(maxValue, std::abs(volume->elementAsDouble(i)));
  EXPECT_GT(maxValue, 0.0);
}

// The grid typed into the panel's own "VolumeDescriptor" group, as a user types it: the counts by their spin
// boxes, the spacing and the centre into their line edits; the compute fills that grid.
TEST_F(ControllersTest, TheGridIsSetInThePanelsVolumeGroup) {
  auto projections = GuiTest::projections(12, 16, 12, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  ParameterPanel* panel = controller.propertiesWidget();
  // The trailing slash belongs to the group's key; the editors inside are found by the same prefix
  // plus their name, such as "VolumeDescriptor/width".
  QGroupBox* group = panel->group("VolumeDescriptor/");
  ASSERT_NE(group, nullptr) << "the grid's block is a group of the panel";
  EXPECT_EQ(group->title(), "VolumeDescriptor");
  auto spin = [&](char const* key) { return qobject_cast<QSpinBox*>(panel->editor(std::string("VolumeDescriptor/") + key)); };
  auto text = [&](char const* key) { return qobject_cast<QLineEdit*>(panel->editor(std::string("VolumeDescriptor/") + key)); };
  ASSERT_NE(spin("width"), nullptr);
  EXPECT_EQ(spin("width")->value(), 16);
  spin("width")->setValue(12);
  // The panel may be rebuilt after an edit: the editors are looked up again each time.
  spin("height")->setValue(10);
  spin("slices")->setValue(6);
  // Types one value as a user would. The ASSERT inside leaves only this lambda, so after a missing
  // editor the test goes on and fails at the later checks.
  auto type = [&](char const* key, char const* value) {
    QLineEdit* edit = text(key);
    ASSERT_NE(edit, nullptr) << key;
    edit->setText(value);
    // setText() does not emit editingFinished, which Qt sends on Enter or loss of focus, so it is
    // emitted by hand to commit the text.
    emit edit->editingFinished();
  };
  type("spacing", "5 4.5 3");
  type("center", "2 -1 7");
  // First the algorithm's own descriptor is checked, then the image after the compute: an edit
  // could reach one and not the other.
  ImageDescriptorWorld const& d = algorithm.volumeDescriptor();
  EXPECT_EQ(d.size(), Eigen::Vector3i(12, 10, 6));
  EXPECT_TRUE(d.spacing().isApprox(Eigen::Vector3d(5, 4.5, 3)));
  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success) << controller.lastFailure();
  SharedImageSet* volume = algorithm.reconstruction();
  ASSERT_NE(volume, nullptr);
  ImageDescriptor const& out = volume->get(0)->descriptor();
  EXPECT_EQ(out.size(), Eigen::Vector3i(12, 10, 6));
  EXPECT_TRUE(out.spacing().isApprox(Eigen::Vector3d(5, 4.5, 3)));
  // The last column of the matrix holds the volume's centre, so "2 -1 7" must come back as (2, -1,
  // 7). The extra parentheses in the check keep the comma of block<3, 1> from splitting the
  // macro's argument.
  Eigen::Matrix4d const m = volume->get(0)->matrixToWorld();
  EXPECT_TRUE((m.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(2, -1, 7), 1e-9))) << m;
  EXPECT_EQ(qobject_cast<QSpinBox*>(controller.propertiesWidget()->editor("VolumeDescriptor/width"))->value(), 12)
      << "the panel shows what the algorithm holds";
}

// The reason of a failed compute reaches the user: the status bar and the failure dialog carry the algorithm's
// own error line, not just "failed".
TEST_F(ControllersTest, AFailedComputeSaysWhy) {
  auto projections = GuiTest::projections(6, 8, 6, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  // Collects the reason given for each failure; one click on the button must yield exactly one.
  std::vector<std::string> shown;
  controller.onFailure = [&](std::string const& reason) { shown.push_back(reason); };
  auto* center = qobject_cast<QLineEdit*>(controller.propertiesWidget()->editor("VolumeDescriptor/center"));
  ASSERT_NE(center, nullptr);
  // The y coordinate is not a number, so the grid has no usable position and the run has to end
  // with UnusableInput.
  center->setText("0 nan 0");
  {
    // Spans the edit as well as the compute, so that log lines from either step of this deliberate
    // failure are captured.
    Log::ScopedCapture quiet;
    emit center->editingFinished();
    controller.computeButton()->click();
  }
  EXPECT_EQ(algorithm.status(), Algorithm::UnusableInput);
  ASSERT_EQ(shown.size(), 1u);
  // The reason has to name both the setting at fault and the consequence.
  EXPECT_NE(shown[0].find("center"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("nothing reconstructed"), std::string::npos) << shown[0];
  std::string const bar = window->statusBar()->currentMessage().toStdString();
  EXPECT_NE(bar.find("failed: "), std::string::npos) << bar;
  EXPECT_NE(bar.find("center"), std::string::npos) << bar;
}

// "Plot the cost function" switches the solver's cost logging on; the plot joins the display with the first
// value, and stays out of it while nothing is logged.
TEST_F(ControllersTest, ThePlotSwitchLogsTheCostAndShowsThePlot) {
  auto projections = GuiTest::projections(8, 8, 6, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  // Fetches the list of extra views anew on each call, since the plot is expected to join it
  // between calls.
  auto inDisplay = [&] {
    auto const& extra = window->display()->extraViews();
    return std::find(extra.begin(), extra.end(), controller.costPlot()) != extra.end();
  };
  QCheckBox* box = controller.plotCostCheckBox();
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isChecked()) << "logging costs a projection per step: off until asked for";
  EXPECT_FALSE(inDisplay());
  auto* solver = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("solver"));
  ASSERT_NE(solver, nullptr);
  solver->setCurrentIndex(solver->findText("SART"));
  auto* iterations = qobject_cast<QSpinBox*>(controller.propertiesWidget()->editor("maxIterations"));
  ASSERT_NE(iterations, nullptr) << "the solver's iteration count is a row of the panel";
  // Three iterations at no more than three values each give the upper bound of 9 used below; one
  // value per iteration gives the lower bound of 3.
  iterations->setValue(3);
  ASSERT_TRUE(box->isEnabled());
  // The run with the switch off is the control: without it, a plot that filled regardless of the
  // switch would go unnoticed.
  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(controller.costPlot()->plot()->curves().empty()) << "nothing logged with the switch off";
  EXPECT_FALSE(inDisplay());
  box->click();
  // Fetched after SART was chosen, so this is the handler of the solver that the next compute
  // uses.
  LoggingHandler* logging = loggingOf(algorithm);
  ASSERT_NE(logging, nullptr);
  EXPECT_TRUE(logging->p_enableLogging.value());
  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  ASSERT_EQ(controller.costPlot()->plot()->curves().size(), 1u);
  std::size_t const logged = controller.costPlot()->plot()->curves()[0].points.size();
  EXPECT_GE(logged, 3u);
  EXPECT_LE(logged, 9u) << "at most three values per iteration: the three typed in ran, not the default five";
  EXPECT_TRUE(inDisplay());
  box->click();
  EXPECT_FALSE(logging->p_enableLogging.value());
}

// A long compute (SART, many iterations, small grid) cancelled from its progress dialog's Cancel button within
// a second of its start: it stops early with status 3, hands over nothing, says so, and the views were painted
// (from their last picture) while it ran.
TEST_F(ControllersTest, ACancelFromTheProgressDialogStopsTheCompute) {
  TESSARIN_REQUIRE_GL();
  auto projections = GuiTest::projections(24, 16, 12, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  auto* solver = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("solver"));
  ASSERT_NE(solver, nullptr);
  solver->setCurrentIndex(solver->findText("SART"));
  // Far more than can finish before the cancel at about 600 ms; a run that ended by itself would
  // leave nothing to cancel.
  constexpr int kIterations = 100000;
  auto* iterations = qobject_cast<QSpinBox*>(controller.propertiesWidget()->editor("maxIterations"));
  ASSERT_NE(iterations, nullptr);
  iterations->setValue(kIterations);
  // Turns cost logging on, because the length of the cost history later shows how far the run got.
  controller.plotCostCheckBox()->click();
  LoggingHandler* logging = loggingOf(algorithm);
  ASSERT_NE(logging, nullptr);
  window->resize(900, 600);
  // Qt sends no paint events to a hidden widget, so the window must be shown for the paint count
  // to mean anything.
  window->show();
  std::size_t const dataBefore = window->dataModel().size();
  // The volume the panel shows before its first compute: SART iterates in it, so a check of the data model's
  // size alone could not see a half-iterated volume left behind.
  SharedImageSet* volume = algorithm.reconstruction();
  ASSERT_NE(volume, nullptr);
  // Copies the voxels out, so the result does not change with the volume. A set without a memory
  // image gives an empty vector.
  auto valuesOf = [](SharedImageSet const& set) {
    std::vector<double> out;
    MemImage const* m = set.mem(0);
    for (std::size_t i = 0; m && i < m->elementCount(); ++i) out.push_back(m->elementAsDouble(i));
    return out;
  };
  std::vector<double> const before = valuesOf(*volume);
  // Without this, two empty copies would compare equal at the end and prove nothing.
  ASSERT_FALSE(before.empty());
  // The volume is on display but does not count as a result yet; a cancelled run must leave that
  // unchanged.
  ASSERT_TRUE(window->isPendingOutput(volume));
  ImageView2D* view = window->display()->view2D(0);
  int viewPaints = 0;
  // Counts the view's paint events that arrive while rendering is paused, which is during the
  // compute. Returning false passes each event on, so the view still paints itself.
  struct PaintCounter : QObject {
    int* count;
    explicit PaintCounter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint && InteractiveView::renderingPaused()) ++*count;
      return false;
    }
  } counter(&viewPaints);
  view->installEventFilter(&counter);
  bool dialogSeen = false, pausedSeen = false, clicked = false;
  // The click on the compute button does not return until the run is over, so the test can act in
  // between only through a timer that fires while the compute lets Qt process events.
  QTimer clicker;
  QElapsedTimer sinceStart;
  clicker.setInterval(50);
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    QProgressDialog* dialog = controller.computeDialog();
    // Ticks before the dialog exists, or after the cancel, do nothing.
    if (!dialog || clicked) return;
    // Both flags are overwritten on each tick, so they end up with the state at the tick that
    // clicked Cancel.
    dialogSeen = dialog->isVisible();
    pausedSeen = InteractiveView::renderingPaused();
    // Asks for a repaint on each tick; an idle window might otherwise have nothing to paint and
    // leave the count at zero.
    view->update();
    // Lets the run go on for a while, so that costs are logged and paints counted. With a 50 ms
    // interval, 600 ms is about twelve ticks.
    if (sinceStart.elapsed() < 600) return;
    QPushButton* cancel = dialog->findChild<QPushButton*>();
    if (!cancel) return;
    // Set before the click: should the click process events, a nested tick then returns at once
    // instead of cancelling twice.
    clicked = true;
    cancel->click();
  });
  clicker.start();
  sinceStart.start();
  // Blocks until the compute has stopped; the timer above makes the cancel happen inside this
  // call.
  controller.computeButton()->click();
  clicker.stop();
  // Removed before the checks, while the counter, a local object, still exists.
  view->removeEventFilter(&counter);
  ASSERT_TRUE(clicked) << "the dialog's Cancel button was there to click";
  EXPECT_TRUE(dialogSeen);
  EXPECT_TRUE(pausedSeen) << "the views keep their pictures while the compute owns the context";
  EXPECT_GT(viewPaints, 0) << "the window kept painting during the compute";
  EXPECT_FALSE(InteractiveView::renderingPaused());
  EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
  // A history between 1 and 99999 entries shows that the run had begun and did not reach its last
  // iteration.
  EXPECT_GT(logging->m_costHistory.size(), 0u) << "it was running";
  EXPECT_LT(logging->m_costHistory.size(), std::size_t(kIterations)) << "and stopped early";
  EXPECT_EQ(window->dataModel().size(), dataBefore) << "nothing handed over";
  EXPECT_EQ(valuesOf(*volume), before) << "the volume holds what it held before the compute";
  EXPECT_TRUE(window->isPendingOutput(volume)) << "and is still no result";
  EXPECT_EQ(controller.computeDialog(), nullptr);
  // The message is expected to be a name followed by " cancelled"; one that starts with a space
  // would have an empty name.
  QString const said = window->statusBar()->currentMessage();
  EXPECT_TRUE(said.endsWith(" cancelled") && !said.startsWith(" ")) << said.toStdString();
  EXPECT_FALSE(DefaultAlgorithmController::computeRunning());
}

TEST_F(ControllersTest, VolumeBoxDragSetsSpacingAndDropsRotation) {
  auto projections = GuiTest::projections(8);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  // A copy, because the drag below changes the descriptor it is read from; the drag must keep
  // these counts and fit the spacing to them.
  Eigen::Vector3i const counts = algorithm.volumeDescriptor().size();
  // The counts are divisors in the spacing check below.
  ASSERT_GT(counts.minCoeff(), 0);
  // A rotated volume first: the drag drops the rotation.
  ImageDescriptorWorld rotated = algorithm.volumeDescriptor();
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // A turn of 0.3 radians about z, enough to tell a dropped rotation from one that was never
  // there.
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  rotated.setMatrixToWorld(m);
  algorithm.setVolumeDescriptor(rotated);
  Eigen::Vector3d const center(5, -3, 2), size(60, 30, 90);
  // Stands for a drag of the box. With 16 voxels along each axis, a size of 60 x 30 x 90 gives
  // spacings of 3.75, 1.875 and 5.625.
  controller.volumeBox()->manipulator()->setBox(center, size);
  ImageDescriptorWorld const& d = algorithm.volumeDescriptor();
  EXPECT_EQ(d.size(), counts);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.spacing()[k], size[k] / counts[k], 1e-9);
  EXPECT_TRUE((d.matrixToWorld().block<3, 3>(0, 0).isIdentity(1e-12)));
  EXPECT_TRUE((d.matrixToWorld().block<3, 1>(0, 3).isApprox(center)));
}

TEST_F(ControllersTest, VolumeBoxDragIsIgnoredWithAnInitialVolume) {
  auto projections = GuiTest::projections(8);
  SharedImageSet initial(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 8))));
  ReconstructionAlgorithm algorithm(*projections, &initial);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  // Held by value; a reference would follow the descriptor and compare it with itself.
  ImageDescriptorWorld const before = algorithm.volumeDescriptor();
  controller.volumeBox()->manipulator()->setBox(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 10, 10));
  EXPECT_EQ(algorithm.volumeDescriptor().spacing(), before.spacing());
}

TEST_F(ControllersTest, EachSolverStartsACurveOfItsLoggedCosts) {
  auto projections = GuiTest::projections(8, 8, 6, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  GlPlotView* plot = controller.costPlot()->plot();
  // Switches logging on at the current solver and returns its handler. The cast on the last return
  // is needed because a lambda with two return statements must deduce the same type from both, and
  // a bare nullptr has a type of its own.
  auto enableLogging = [&] {
    for (auto& h : algorithm.solver()->handlers())
      if (auto* l = dynamic_cast<LoggingHandler*>(h.get())) {
        l->p_enableLogging.setValue(true);
        return l;
      }
    return static_cast<LoggingHandler*>(nullptr);
  };
  algorithm.p_solver.setValue("SART");
  ASSERT_NE(algorithm.solver(), nullptr);
  Properties iterations;
  iterations.setParam("maxIterations", 2);
  configureStrictly(*algorithm.solver(), iterations);
  LoggingHandler* logging = enableLogging();
  ASSERT_NE(logging, nullptr);
  EXPECT_TRUE(plot->curves().empty()) << "no curve before the first logged value";
  // Runs the algorithm directly, not through the button: the curve has to follow the logged
  // values, whoever starts the compute.
  algorithm.compute();
  ASSERT_EQ(plot->curves().size(), 1u);
  // Costs are logged around iterations and subsets, at most three per iteration: the default five iterations
  // would log more.
  EXPECT_GE(logging->m_costHistory.size(), 2u);
  EXPECT_LE(logging->m_costHistory.size(), 6u) << "the two iterations configured ran, not the default";
  // The curve mirrors the history, with the same number of points and the same values in the same
  // order.
  EXPECT_EQ(plot->curves()[0].points.size(), logging->m_costHistory.size()) << "one point per logged value";
  for (std::size_t i = 0; i < logging->m_costHistory.size(); ++i)
    EXPECT_EQ(plot->curves()[0].points[i].y(), logging->m_costHistory[i]);

  // The detour over "none" drops the first solver, so that the second "SART" is a new one.
  // `logging` belongs to the old solver and is not used from here on.
  algorithm.p_solver.setValue("none");
  algorithm.p_solver.setValue("SART");
  enableLogging();
  // Choosing a solver and enabling its log adds no curve; the first logged value does.
  EXPECT_EQ(plot->curves().size(), 1u);
  algorithm.compute();
  EXPECT_EQ(plot->curves().size(), 2u) << "the new solver's first value starts a second curve";
}

TEST_F(ControllersTest, ShowBoundingBoxesHidesBothBoxes) {
  auto projections = GuiTest::projections(8);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  // Enables the region of interest, so that its box takes part when the check box hides the boxes.
  algorithm.p_regionOfInterestEnabled.setValue(true);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  EXPECT_TRUE(controller.volumeBox()->visible());
  controller.showBoxesCheckBox()->click();
  EXPECT_FALSE(controller.volumeBox()->visible());
  EXPECT_FALSE(controller.regionBox()->visible());
  // Emits the algorithm's signal by hand; the volume box reappears although the check box was not
  // clicked again.
  algorithm.volumeGeometryChanged.emitSignal();
  EXPECT_TRUE(controller.volumeBox()->visible()) << "a geometry change shows the volume box again";
}

TEST_F(ControllersTest, DecoratorEmbedsOneOwnedReconstructionController) {
  auto projections = GuiTest::projections(8);
  MetalArtifactReduction algorithm(*projections, nullptr);
  // Declared outside the block to keep the address after the controller is gone. Past the block it
  // serves only as a key for the window's lookup and is not dereferenced.
  ReconstructionAlgorithmController* embedded = nullptr;
  {
    AlgorithmReconstructionDecoratorController controller(&algorithm);
    controller.init();
    embedded = controller.reconstructionController();
    ASSERT_NE(embedded, nullptr);
    EXPECT_FALSE(embedded->addAlgorithmToHistory());
    EXPECT_NE(window->controllerFrame(embedded), nullptr) << "shown by the main window";
    // The embedded controller applies its preset too, so the inner algorithm no longer has the
    // problem "none".
    EXPECT_NE(embedded->reconstructionAlgorithm()->p_problem.value(), "none");
    // Its frame is titled, and its button is not a second "Compute".
    EXPECT_FALSE(embedded->title().empty());
    ASSERT_NE(embedded->computeButton(), nullptr);
    ASSERT_NE(controller.computeButton(), nullptr);
    EXPECT_NE(embedded->computeButton()->text(), controller.computeButton()->text());
  }
  EXPECT_EQ(window->controllerFrame(embedded), nullptr) << "gone with its owner, and out of the window";

  // An algorithm that decorates no reconstruction: the controller must get through init() and
  // leave both its pointers null.
  class Plain : public Algorithm {
  public:
    void compute() override {}
  } plain;
  AlgorithmReconstructionDecoratorController none(&plain);
  none.init();
  EXPECT_EQ(none.decorator(), nullptr);
  EXPECT_EQ(none.reconstructionController(), nullptr);
}

TEST_F(ControllersTest, ResetGeometryRestoresTheConstructionTimeGeometry) {
  auto projections = GuiTest::projections(8);
  // Refers to the geometry stored with the projections, so the edits below and the effect of the
  // reset are both seen through it.
  auto& g = projections->components().get<ConeBeamMetadata>()->geometry();
  GeometrySelfCalibration algorithm(*projections, nullptr);
  GeometrySelfCalibrationController controller(&algorithm);
  controller.init();
  // Changed only after the algorithm and controller exist, so the reset has to bring back 1000 and
  // 0 as they were at construction.
  g.sourceDetDistance = 1234;
  g.detShearX = 7;
  auto* reset = controller.findChild<QPushButton*>("resetGeometry");
  ASSERT_NE(reset, nullptr);
  reset->click();
  EXPECT_EQ(g.sourceDetDistance, 1000);
  EXPECT_EQ(g.detShearX, 0);
}

// --- legacy geometry editor ---------------------------------------------------------------------------
TEST_F(ControllersTest, GeometryEditorWritesValuesAndSignalsOnce) {
  auto projections = GuiTest::projections(4);
  ConeBeamGeometryAlgorithm algorithm(*projections);
  ConeBeamGeometryController editor(&algorithm);
  editor.init();
  int changes = 0;
  editor.geometryChanged.connect(nullptr, [&] { ++changes; });
  auto* sd = editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomSD");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->value(), 1000);
  // setValue() on a spin box emits valueChanged just as an edit by the user does, so this drives
  // the editor's normal path.
  sd->setValue(1100);
  EXPECT_EQ(algorithm.geometry().sourceDetDistance, 1100);
  // Exactly one: refreshing the editor's widgets after a write must not come back as a second
  // change.
  EXPECT_EQ(changes, 1);
  // The twin angle boxes both write "angleStart" and follow each other.
  editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomVRZ")->setValue(33);
  EXPECT_EQ(algorithm.geometry().angleStart, 33);
  EXPECT_EQ(editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomAO")->value(), 33);
  // The other direction of the pair: the first edit went from VRZ to AO, this one goes from AO to
  // VRZ.
  editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomAO")->setValue(-12);
  EXPECT_EQ(editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomVRZ")->value(), -12);
  EXPECT_FALSE(editor.findChild<QCheckBox*>("checkBoxUseMatrices")->isEnabled()) << "no stored matrices";
}

TEST_F(ControllersTest, GeometryEditorWithoutGeometryDoesNothing) {
  ConeBeamGeometryController editor(nullptr);
  editor.init();
  int changes = 0;
  editor.geometryChanged.connect(nullptr, [&] { ++changes; });
  // The widgets exist without a geometry as well; edits to them must neither crash nor signal a
  // change.
  editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomSD")->setValue(500);
  editor.onSetUseMatrices(true);
  EXPECT_EQ(changes, 0);
  // isVisibleTo() asks whether the widget would show if the editor did. The editor itself is not
  // shown here, so isVisible() would be false in any case.
  EXPECT_FALSE(editor.findChild<QDoubleSpinBox*>("doubleSpinBoxIntensityScaling")->isVisibleTo(&editor));
  EXPECT_FALSE(editor.findChild<QPushButton*>("pushButtonToggleMotion")->isVisibleTo(&editor));
}

TEST_F(ControllersTest, GeometryEditorExportsAndLoadsMatrices) {
  auto projections = GuiTest::projections(6);
  ConeBeamGeometryAlgorithm algorithm(*projections);
  ConeBeamGeometryController editor(&algorithm);
  editor.init();
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::filesystem::path const dir = std::filesystem::temp_directory_path() / ("i43-matrices-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  QString chosen = QString::fromStdString(dir.string());
  // Answers file dialogs without showing one. It captures `chosen` by reference, so assigning a
  // new path later switches from the export directory to the file to load.
  QtHelpers::setFileDialogHandler([&](std::string const&, std::string const&, QString const&) { return chosen; });
  ConeBeamGeometry const before = algorithm.geometry();
  editor.onExportGeometry();
  EXPECT_EQ(algorithm.geometry().sourceDetDistance, before.sourceDetDistance);
  EXPECT_EQ(algorithm.geometry().useMatrices, before.useMatrices) << "export never changes the geometry";
  std::filesystem::path file;
  for (auto const& e : std::filesystem::directory_iterator(dir)) file = e.path();
  ASSERT_FALSE(file.empty()) << "export wrote no file";
  EXPECT_EQ(file.filename(), "P_CV.txt");

  // Records the signals by name, because their order is checked and not just their number.
  std::vector<std::string> order;
  editor.useMatrices.connect(nullptr, [&] { order.push_back("useMatrices"); });
  editor.geometryChanged.connect(nullptr, [&] { order.push_back("geometryChanged"); });
  // Set beforehand so that the load has something to clear; the check for false would otherwise
  // pass untouched.
  algorithm.geometry().useFanBeam = true;
  chosen = QString::fromStdString(file.string());
  editor.onLoadMatrices();
  // The handler refers to a local of this test, so an empty one replaces it before that local goes
  // away.
  QtHelpers::setFileDialogHandler({});
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(algorithm.geometry().useMatrices);
  EXPECT_FALSE(algorithm.geometry().useFanBeam);
  EXPECT_EQ(order, (std::vector<std::string>{"useMatrices", "geometryChanged"}));
  EXPECT_EQ(algorithm.geometry().projectionMatrices.size(), 6u);
  // Whether the loaded geometry has model-view matrices is left open; the check box and the motion
  // button just have to agree with it.
  bool const both = !algorithm.geometry().modelViewMatrices.empty();
  EXPECT_EQ(editor.findChild<QCheckBox*>("checkBoxUseMatrices")->isEnabled(), both);
  EXPECT_EQ(editor.findChild<QPushButton*>("pushButtonToggleMotion")->isVisibleTo(&editor), both)
      << "Toggle Motion follows the loaded geometry";
}

// --- geometry algorithm ---------------------------------------------------------------------------
TEST_F(ControllersTest, GeometryPlotRelativeToAnIdenticalGeneratorIsZero) {
  auto set = GuiTest::projections(5);
  auto* meta = set->components().get<ConeBeamMetadata>();
  meta->enableModernGeometry();
  auto generator = std::make_unique<ParametricGeometryGenerator>();
  generator->p_sourceDetDistance.setValue(1000);
  generator->p_sourcePatDistance.setValue(500);
  generator->p_angleRange.setValue(360);
  // Gives the set the very geometry that the generator computes, so a plot relative to that
  // generator must be zero throughout. This has to come before the next line, which moves the
  // generator away.
  GeometryUtils::applyFullGeometryRepresentation(*set, generator->computeFullGeometryRepresentation(*set));
  std::string const id = meta->addGenerator(std::move(generator), false);
  GeometryAlgorithm algorithm(*set);
  GeometryAlgorithmController controller(&algorithm);
  controller.init();
  algorithm.plotGeometry.setValue(true);
  // The reference is chosen by the id that addGenerator() returned.
  algorithm.plotRelativeTo.setValue(id);
  controller.updatePlotView();
  GlPlotView* plot = controller.plotView()->plot();
  int series = 0;
  for (auto const& c : plot->curves()) {
    // Curves in these two styles are left out of the count and of the zero check.
    if (c.style == "wn*" || c.style == "yn*") continue;
    ++series;
    // One point per projection, and the set has five.
    ASSERT_EQ(c.points.size(), 5u);
    for (auto const& p : c.points) EXPECT_NEAR(p.y(), 0.0, 1e-6) << c.style;
  }
  // Nine curves remain after the two skipped styles, and the legend must list the same number.
  EXPECT_EQ(series, 9);
  EXPECT_EQ(controller.plotView()->legend()->entries().size(), 9u);
  algorithm.plotGeometry.setValue(false);
  controller.updatePlotView();
  // Asked relative to the parent, so the answer reflects the plot's own hidden state and not
  // whether the window is shown.
  EXPECT_FALSE(controller.plotView()->isVisibleTo(controller.plotView()->parentWidget()));
  EXPECT_FALSE(controller.plotView()->legend()->visible());
}

}  // namespace
}  // namespace Tessarin::CT
