// The reconstruction, decorator, legacy-geometry and geometry-algorithm controllers in a main window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>

#include <filesystem>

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

class ControllersTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    GuiTest::qtApp();
    window = std::make_unique<MainWindowBase>();
  }
  void TearDown() override { window.reset(); }
  std::unique_ptr<MainWindowBase> window;
};

float ones(int, int, int) { return 1.0f; }

/// A 16^3 volume of 4 mm voxels in place of the 512^3 default, so the solvers run in moments.
void smallVolume(ReconstructionAlgorithm& algorithm) {
  ImageDescriptor d(PixelType::Float, 16, 16, 16, 1);
  d.setSpacing(Eigen::Vector3d(4, 4, 4), true);
  algorithm.setVolumeDescriptor(ImageDescriptorWorld(d));
}

TEST_F(ControllersTest, ReconstructionPresetVolumeAndCompute) {
  auto projections = GuiTest::projections(16, 16, 12, 160, 120, &ones);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ASSERT_EQ(algorithm.p_problem.value(), "none");
  ReconstructionAlgorithmController controller(&algorithm);
  EXPECT_EQ(algorithm.p_problem.value(), "LeastSquaresProblem");
  EXPECT_EQ(algorithm.p_solver.value(), "FDK");
  controller.init();
  ASSERT_EQ(window->dataModel().size(), 1u) << "the volume enters the data model at init";
  EXPECT_EQ(window->dataModel().data()[0], algorithm.reconstruction());
  auto* problem = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("problem"));
  if (problem) { EXPECT_EQ(problem->currentText(), "LeastSquaresProblem"); }
  ASSERT_TRUE(window->display()->viewGroup(0)->hasObject(controller.volumeBox()->object()));
  EXPECT_TRUE(window->display()->view2D(0)->glView()->hasObject(controller.projectiveObject()));

  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  MemImage* volume = algorithm.reconstruction()->get(0)->mem();
  double maxValue = 0;
  for (std::size_t i = 0; i < volume->elementCount(); ++i) maxValue = std::max(maxValue, std::abs(volume->elementAsDouble(i)));
  EXPECT_GT(maxValue, 0.0) << "compute fills the volume in the data model";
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
  ASSERT_GE(solver->findText("SART"), 0) << "the box offers the registered solvers";
  solver->setCurrentIndex(solver->findText("SART"));
  EXPECT_EQ(algorithm.p_solver.value(), "SART");
  ASSERT_NE(algorithm.solver(), nullptr);
  Properties iterations;
  iterations.setParam("iterations", 1);
  algorithm.solver()->configure(&iterations);
  controller.computeButton()->click();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  // The panel may have been built anew around the new solver: the box the user sees now.
  solver = qobject_cast<QComboBox*>(controller.propertiesWidget()->editor("solver"));
  ASSERT_NE(solver, nullptr);
  solver->setCurrentIndex(solver->findText("FDK"));
  EXPECT_EQ(algorithm.p_solver.value(), "FDK");
  controller.computeButton()->click();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  MemImage* volume = algorithm.reconstruction()->get(0)->mem();
  double maxValue = 0;
  for (std::size_t i = 0; i < volume->elementCount(); ++i) maxValue = std::max(maxValue, std::abs(volume->elementAsDouble(i)));
  EXPECT_GT(maxValue, 0.0);
}

TEST_F(ControllersTest, VolumeBoxDragSetsSpacingAndDropsRotation) {
  auto projections = GuiTest::projections(8);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  Eigen::Vector3i const counts = algorithm.volumeDescriptor().size();
  ASSERT_GT(counts.minCoeff(), 0);
  // A rotated volume first: the drag drops the rotation.
  ImageDescriptorWorld rotated = algorithm.volumeDescriptor();
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  rotated.setMatrixToWorld(m);
  algorithm.setVolumeDescriptor(rotated);
  Eigen::Vector3d const center(5, -3, 2), size(60, 30, 90);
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
  iterations.setParam("iterations", 2);
  algorithm.solver()->configure(&iterations);
  LoggingHandler* logging = enableLogging();
  ASSERT_NE(logging, nullptr);
  EXPECT_TRUE(plot->curves().empty()) << "no curve before the first logged value";
  algorithm.compute();
  ASSERT_EQ(plot->curves().size(), 1u);
  EXPECT_EQ(plot->curves()[0].points.size(), logging->m_costHistory.size()) << "one point per logged value";
  for (std::size_t i = 0; i < logging->m_costHistory.size(); ++i)
    EXPECT_EQ(plot->curves()[0].points[i].y(), logging->m_costHistory[i]);

  algorithm.p_solver.setValue("none");
  algorithm.p_solver.setValue("SART");
  enableLogging();
  EXPECT_EQ(plot->curves().size(), 1u);
  algorithm.compute();
  EXPECT_EQ(plot->curves().size(), 2u) << "the new solver's first value starts a second curve";
}

TEST_F(ControllersTest, ShowBoundingBoxesHidesBothBoxes) {
  auto projections = GuiTest::projections(8);
  ReconstructionAlgorithm algorithm(*projections, nullptr);
  smallVolume(algorithm);
  algorithm.p_regionOfInterestEnabled.setValue(true);
  ReconstructionAlgorithmController controller(&algorithm);
  controller.init();
  EXPECT_TRUE(controller.volumeBox()->visible());
  controller.showBoxesCheckBox()->click();
  EXPECT_FALSE(controller.volumeBox()->visible());
  EXPECT_FALSE(controller.regionBox()->visible());
  algorithm.volumeGeometryChanged.emitSignal();
  EXPECT_TRUE(controller.volumeBox()->visible()) << "a geometry change shows the volume box again";
}

TEST_F(ControllersTest, DecoratorEmbedsOneOwnedReconstructionController) {
  auto projections = GuiTest::projections(8);
  MetalArtifactReduction algorithm(*projections, nullptr);
  ReconstructionAlgorithmController* embedded = nullptr;
  {
    AlgorithmReconstructionDecoratorController controller(&algorithm);
    controller.init();
    embedded = controller.reconstructionController();
    ASSERT_NE(embedded, nullptr);
    EXPECT_FALSE(embedded->addAlgorithmToHistory());
    EXPECT_NE(window->controllerFrame(embedded), nullptr) << "shown by the main window";
    EXPECT_NE(embedded->reconstructionAlgorithm()->p_problem.value(), "none");
  }
  EXPECT_EQ(window->controllerFrame(embedded), nullptr) << "gone with its owner, and out of the window";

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
  auto& g = projections->components().get<ConeBeamMetadata>()->geometry();
  GeometrySelfCalibration algorithm(*projections, nullptr);
  GeometrySelfCalibrationController controller(&algorithm);
  controller.init();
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
  sd->setValue(1100);
  EXPECT_EQ(algorithm.geometry().sourceDetDistance, 1100);
  EXPECT_EQ(changes, 1);
  // The twin angle boxes both write "angleStart" and follow each other.
  editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomVRZ")->setValue(33);
  EXPECT_EQ(algorithm.geometry().angleStart, 33);
  EXPECT_EQ(editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomAO")->value(), 33);
  editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomAO")->setValue(-12);
  EXPECT_EQ(editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomVRZ")->value(), -12);
  EXPECT_FALSE(editor.findChild<QCheckBox*>("checkBoxUseMatrices")->isEnabled()) << "no stored matrices";
}

TEST_F(ControllersTest, GeometryEditorWithoutGeometryDoesNothing) {
  ConeBeamGeometryController editor(nullptr);
  editor.init();
  int changes = 0;
  editor.geometryChanged.connect(nullptr, [&] { ++changes; });
  editor.findChild<QDoubleSpinBox*>("doubleSpinBoxGeomSD")->setValue(500);
  editor.onSetUseMatrices(true);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(editor.findChild<QDoubleSpinBox*>("doubleSpinBoxIntensityScaling")->isVisibleTo(&editor));
  EXPECT_FALSE(editor.findChild<QPushButton*>("pushButtonToggleMotion")->isVisibleTo(&editor));
}

TEST_F(ControllersTest, GeometryEditorExportsAndLoadsMatrices) {
  auto projections = GuiTest::projections(6);
  ConeBeamGeometryAlgorithm algorithm(*projections);
  ConeBeamGeometryController editor(&algorithm);
  editor.init();
  std::filesystem::path const dir = std::filesystem::temp_directory_path() / ("i43-matrices-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  QString chosen = QString::fromStdString(dir.string());
  QtHelpers::setFileDialogHandler([&](std::string const&, std::string const&, QString const&) { return chosen; });
  ConeBeamGeometry const before = algorithm.geometry();
  editor.onExportGeometry();
  EXPECT_EQ(algorithm.geometry().sourceDetDistance, before.sourceDetDistance);
  EXPECT_EQ(algorithm.geometry().useMatrices, before.useMatrices) << "export never changes the geometry";
  std::filesystem::path file;
  for (auto const& e : std::filesystem::directory_iterator(dir)) file = e.path();
  ASSERT_FALSE(file.empty()) << "export wrote no file";
  EXPECT_EQ(file.filename(), "P_CV.txt");

  std::vector<std::string> order;
  editor.useMatrices.connect(nullptr, [&] { order.push_back("useMatrices"); });
  editor.geometryChanged.connect(nullptr, [&] { order.push_back("geometryChanged"); });
  algorithm.geometry().useFanBeam = true;
  chosen = QString::fromStdString(file.string());
  editor.onLoadMatrices();
  QtHelpers::setFileDialogHandler({});
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(algorithm.geometry().useMatrices);
  EXPECT_FALSE(algorithm.geometry().useFanBeam);
  EXPECT_EQ(order, (std::vector<std::string>{"useMatrices", "geometryChanged"}));
  EXPECT_EQ(algorithm.geometry().projectionMatrices.size(), 6u);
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
  GeometryUtils::applyFullGeometryRepresentation(*set, generator->computeFullGeometryRepresentation(*set));
  std::string const id = meta->addGenerator(std::move(generator), false);
  GeometryAlgorithm algorithm(*set);
  GeometryAlgorithmController controller(&algorithm);
  controller.init();
  algorithm.plotGeometry.setValue(true);
  algorithm.plotRelativeTo.setValue(id);
  controller.updatePlotView();
  GlPlotView* plot = controller.plotView()->plot();
  int series = 0;
  for (auto const& c : plot->curves()) {
    if (c.style == "wn*" || c.style == "yn*") continue;
    ++series;
    ASSERT_EQ(c.points.size(), 5u);
    for (auto const& p : c.points) EXPECT_NEAR(p.y(), 0.0, 1e-6) << c.style;
  }
  EXPECT_EQ(series, 9);
  EXPECT_EQ(controller.plotView()->legend()->entries().size(), 9u);
  algorithm.plotGeometry.setValue(false);
  controller.updatePlotView();
  EXPECT_FALSE(controller.plotView()->isVisibleTo(controller.plotView()->parentWidget()));
  EXPECT_FALSE(controller.plotView()->legend()->visible());
}

}  // namespace
}  // namespace Tessarin::CT
