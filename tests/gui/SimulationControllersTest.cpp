// The controllers of the cone-beam simulation, the spectral simulation and the calibration simulation in a
// main window: form and presets, compute into the data model, the nested controllers and their owners,
// the geometry outline switch, and the marker fiducials of the calibration simulation.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>

#include <filesystem>
#include <functional>
#include <numbers>

#include <unistd.h>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GL.h"
#include "GL/GlView.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MemImage.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "calibration/distortion/GridBasedDistortionCorrection.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/ConeBeamSimulationController.h"
#include "gui/GeometryAlgorithmController.h"
#include "gui/GridBasedDistortionCorrectionController.h"
#include "gui/GuiFixtures.h"
#include "gui/SpectralXRaySimulationController.h"
#include "plugin/Registration.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/spectral/SpectralXRaySimulation.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT::SimulationControllersTests {
namespace {

// Registers one controller factory for the whole suite and gives each test a main window of its
// own. Tests either hand an algorithm to the window, which has the registered factory make the
// controller, or build a controller on the stack and call init() themselves. Either way the
// results are looked for in this window's data model and views, although a stack-built controller
// is not passed the window. Algorithms and volumes are declared before the controllers that use
// them, so that they outlive them.
class SimulationControllersTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
    // The registry is handed a plain pointer and the suite keeps ownership, so this one instance
    // serves all tests and is deleted in TearDownTestSuite.
    s_factory = new CTAlgorithmControllerFactory;
    FactoryRegistry::get().addAlgorithmControllerFactory(s_factory);
  }
  static void TearDownTestSuite() {
    // Unregistering comes before the delete; the other way round the registry would hold a
    // dangling pointer for a moment.
    FactoryRegistry::get().removeAlgorithmControllerFactory(s_factory);
    delete s_factory;
    s_factory = nullptr;
    ShaderRepositoryTest::TearDownTestSuite();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    GuiTest::qtApp();
    window = std::make_unique<MainWindowBase>();
  }
  // Runs after the test body, so controllers and volumes local to a test are already destroyed
  // when the window goes.
  void TearDown() override { window.reset(); }

  static inline CTAlgorithmControllerFactory* s_factory = nullptr;
  std::unique_ptr<MainWindowBase> window;
};

// n^3 voxels of 2 mm holding a small attenuation, at the world origin.
std::unique_ptr<SharedImageSet> ctVolume(int n = 8) {
  // With the default n = 8 the cube has edges of 8 * 2 = 16 mm, and a ray straight through it
  // collects 16 * 0.01 = 0.16.
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(2.0), true);
  std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), 0.01f);
  auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
  set->setModalityOverride(Data::CT);
  return set;
}

// A free-mode simulation made for one volume, as the algorithm factory makes it.
std::unique_ptr<ConeBeamSimulation> freeSimulation(SharedImageSet& volume) {
  // The simulation refers to the volume's first image and does not own it, so the caller keeps the
  // volume alive for as long as the simulation.
  auto sim = std::make_unique<ConeBeamSimulation>(*volume.get(0), nullptr);
  // The data list with exactly one entry is what makes the controller offer geometry presets,
  // editor and outline; WithoutExactlyOneInputNoGeometryChoosersOrEditor shows the panel without
  // it.
  sim->setFactoryInfo({"ConeBeamSimulation", "Cone-beam Simulation", DataList{&volume}});
  return sim;
}

// Finds a form widget by its object name, so renaming one in the form shows up here with the name
// in the message. EXPECT is used because ASSERT cannot stand in a function that returns a value.
template <typename W>
W* child(QWidget& parent, char const* name) {
  W* w = parent.findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// --- cone-beam simulation --------------------------------------------------------------------------

TEST_F(SimulationControllersTest, TheFactoryGivesEachSimulationAndTheDistortionCorrectionItsController) {
  auto volume = ctVolume();
  auto frames = GuiTest::projections(1, 16, 16, 16, 16);
  // Holds a maker and a type test instead of finished objects, so each algorithm is made just
  // before its controller. The lambdas refer to volume and frames, which are declared first and
  // outlive them.
  struct Case {
    char const* what;
    std::function<std::unique_ptr<Algorithm>()> make;
    std::function<bool(AlgorithmController*)> is;
  };
  std::vector<Case> const cases = {
      {"cone-beam simulation", [&] { return freeSimulation(*volume); },
       [](AlgorithmController* c) { return dynamic_cast<ConeBeamSimulationController*>(c) != nullptr; }},
      {"spectral simulation", [] { return std::make_unique<SpectralXRaySimulation>(nullptr, std::vector<Mesh*>{}); },
       [](AlgorithmController* c) { return dynamic_cast<SpectralXRaySimulationController*>(c) != nullptr; }},
      {"calibration simulation", [] { return std::make_unique<ConeBeamCalibrationSimulationAlgorithm>(); },
       [](AlgorithmController* c) {
         return dynamic_cast<ConeBeamCalibrationSimulationAlgorithmController*>(c) != nullptr;
       }},
      {"distortion correction", [&] { return std::make_unique<GridBasedDistortionCorrection>(*frames); },
       [](AlgorithmController* c) { return dynamic_cast<GridBasedDistortionCorrectionController*>(c) != nullptr; }},
  };
  for (Case const& c : cases) {
    // Declared before the controller, so the controller is destroyed first and does not outlive
    // its algorithm.
    std::unique_ptr<Algorithm> a = c.make();
    std::unique_ptr<AlgorithmController> controller(s_factory->create(a.get()));
    // A dynamic_cast of null yields null, so a factory that returned no controller fails here, and
    // the check below keeps the test from dereferencing it.
    EXPECT_TRUE(c.is(controller.get())) << c.what;
    if (controller) {
      EXPECT_EQ(controller->algorithm(), a.get()) << c.what;
    }
  }
}

TEST_F(SimulationControllersTest, OpeningFillsUnsetValuesClampsOthersAndKeepsUseMatrices) {
  auto volume = ctVolume();
  struct Case {
    char const* what;
    int width, frames;
    double i0;
    int expectedWidth, expectedFrames;
    double expectedI0;
  } const cases[] = {
      {"unset values take the form defaults", 0, 0, 0.0, 512, 400, 1.0},
      {"values beyond the boxes come back clamped", 20000, 12000, 5.0, 9999, 9999, 1.0},
      {"a small air intensity is raised to the box minimum", 64, 10, 0.05, 64, 10, 0.1},
      {"values inside the ranges stay", 100, 7, 0.5, 100, 7, 0.5},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = freeSimulation(*volume);
    sim->p_width.setValue(c.width);
    sim->p_frames.setValue(c.frames);
    sim->p_i0.setValue(c.i0);
    // A matrix-based set-up must survive opening the controller.
    sim->geometry().useMatrices = true;
    ConeBeamSimulationController controller(sim.get());
    controller.init();
    EXPECT_EQ(sim->p_width.value(), c.expectedWidth);
    // No row sets the height, so the form default is expected each time, whatever the width does.
    EXPECT_EQ(sim->p_height.value(), 512);
    EXPECT_EQ(sim->p_frames.value(), c.expectedFrames);
    EXPECT_DOUBLE_EQ(sim->p_i0.value(), c.expectedI0);
    EXPECT_TRUE(sim->geometry().useMatrices);
  }
}

// Opened on a volume alone, the panel sizes the detector to take the volume in at every angle, and the scaling so
// that the central ray is not black: checked by projecting the volume's corners around the circle (the
// detector's half sizes are what the worst corner reaches) and by the line integral of the uniform volume. A
// small volume keeps the defaults, and so does a value the user already changed; given frames keep their
// detector, but the scaling is fitted (the registration's X-ray views of a reconstruction were black).
TEST_F(SimulationControllersTest, OpeningOnAVolumeFitsTheDetectorAndScalingToIt) {
  struct Case {
    char const* what;
    Eigen::Vector3i n; // voxels
    double spacing;    // mm
    double scaling;    // set before opening
    bool withFrames;
    bool grows;
    // Half the line integral along the first central ray: 0.02 * 320 / 2 = 3.2 for the head and
    // 0.02 * 256 / 2 = 2.56 for the cube with frames. The 16-mm cube collects just 0.02 * 16 =
    // 0.32, so its scaling stays at 1.0. A starting value of 1.0 counts as untouched, whereas 3.0
    // is taken as the user's choice.
    double expectedScaling;
  } const cases[] = {
      // The first frame's central ray runs along y, through the head's 320 mm.
      {"a 256 x 320 x 256 mm head", {64, 80, 64}, 4.0, 1.0, false, true, 0.02 * 320 / 2},
      {"a 16-mm cube keeps the defaults", {8, 8, 8}, 2.0, 1.0, false, false, 1.0},
      {"a scaling the user set stays", {64, 64, 64}, 4.0, 3.0, false, true, 3.0},
      {"a 256-mm head with frames of a 300-mm detector", {64, 64, 64}, 4.0, 1.0, true, false, 0.02 * 256 / 2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto mem = TypedImage<float>::create(c.n, 1);
    mem->setSpacing(Eigen::Vector3d::Constant(c.spacing), true);
    std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), 0.02f);
    SharedImageSet volume(std::shared_ptr<Image>(std::move(mem)));
    volume.setModalityOverride(Data::CT);
    auto frames = GuiTest::projections(4, 8, 8, 300, 300);
    auto sim = freeSimulation(volume);
    // Replaces the simulation made for the volume alone by one that also gets the frames, with
    // both named in its data list.
    if (c.withFrames) {
      sim = std::make_unique<ConeBeamSimulation>(*volume.get(0), frames.get());
      sim->setFactoryInfo({"ConeBeamSimulation", "Cone-beam Simulation", DataList{&volume, frames.get()}});
    }
    // Has to be set before init(), since opening the controller is what decides whether the
    // scaling is fitted.
    sim->p_scaling.setValue(c.scaling);
    ConeBeamSimulationController controller(sim.get());
    controller.init();
    // A reference, not a copy, so expectFitted sees the distances and detector sizes that later
    // presets write.
    ConeBeamGeometry const& g = sim->geometry();
    EXPECT_NEAR(sim->p_scaling.value(), c.expectedScaling, 1e-6);
    // 300 mm is both the default detector and the size of the given frames, so the same numbers
    // serve the small cube and the row with frames.
    if (!c.grows) {
      EXPECT_EQ(g.detSizeX, 300);
      EXPECT_EQ(g.detSizeY, 300);
      continue;
    }
    // The volume's corners, about the rotation axis through its centre, seen from a source on the circle.
    auto expectFitted = [&] {
      // Half edges of the volume in mm: 80 voxels of 4 mm give 0.5 * 4 * 80 = 160 along y.
      Eigen::Vector3d const half = 0.5 * c.spacing * c.n.cast<double>();
      double const sdd = g.sourceDetDistance, spd = g.sourcePatDistance;
      double reachU = 0, reachV = 0;
      // 3600 steps of pi / 1800 go once round the circle in tenths of a degree, fine enough to
      // come close to the angle at which a corner reaches farthest.
      for (int step = 0; step < 3600; ++step) {
        double const a = step * std::numbers::pi / 1800;
        for (double x : {-half.x(), half.x()})
          for (double y : {-half.y(), half.y()})
            for (double z : {-half.z(), half.z()}) {
              // The distance from the source to the corner along the central ray. A corner turned
              // towards the source has a smaller depth and is magnified more, by sdd / depth, so
              // the widest shadow need not come from the corner with the greatest lateral offset.
              double const depth = spd - (x * std::cos(a) + y * std::sin(a));
              double const lateral = -x * std::sin(a) + y * std::cos(a);
              reachU = std::max(reachU, sdd * std::abs(lateral) / depth);
              reachV = std::max(reachV, sdd * std::abs(z) / depth);
            }
      }
      EXPECT_GE(g.detSizeX / 2, reachU);
      // Together with the line above this bounds the fit from both sides: the half size covers the
      // worst corner, with less than 1 mm to spare. A detector that is merely large enough would
      // fail.
      EXPECT_LT(g.detSizeX / 2, reachU + 1);
      EXPECT_GE(g.detSizeY / 2, reachV);
      EXPECT_LT(g.detSizeY / 2, reachV + 1);
    };
    expectFitted();
    // A preset at the default distances picked afterwards keeps the detector fitted (it gave the 300-mm one
    // back, and the head overfilled both biplanar shots).
    auto* presets = child<QComboBox>(controller, "comboBoxSimGeom");
    ASSERT_NE(presets, nullptr);
    for (char const* label : {"Biplanar shot", "Full scan", "Single X-Ray shot"}) {
      SCOPED_TRACE(label);
      // findText gives -1 for a label the box does not have, so a renamed preset stops the test
      // here instead of clearing the selection.
      int const index = presets->findText(label);
      ASSERT_GE(index, 0);
      presets->setCurrentIndex(index);
      ASSERT_EQ(sim->p_geometryPreset.value(), index);
      expectFitted();
    }
  }
}

TEST_F(SimulationControllersTest, DataTypeIndicesAreTheGlTypes) {
  // The position in this table is the index in the data type box, so the order matters. Both
  // directions are checked against it, which also shows that they are inverses of each other.
  unsigned const types[8] = {GL_FLOAT, GL_HALF_FLOAT, GL_INT, GL_UNSIGNED_INT,
                             GL_SHORT, GL_UNSIGNED_SHORT, GL_BYTE, GL_UNSIGNED_BYTE};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ConeBeamSimulationController::dataTypeOfIndex(i), types[i]) << i;
    EXPECT_EQ(ConeBeamSimulationController::dataTypeIndex(types[i]), i) << i;
  }
  // The two directions treat unknown input differently: a type without an entry falls back to
  // index 0, while an index outside 0 to 7 gives 0, which is none of the listed types.
  EXPECT_EQ(ConeBeamSimulationController::dataTypeIndex(GL_DOUBLE), 0) << "other types show as Float";
  EXPECT_EQ(ConeBeamSimulationController::dataTypeOfIndex(8), 0u);
  EXPECT_EQ(ConeBeamSimulationController::dataTypeOfIndex(-1), 0u);
}

TEST_F(SimulationControllersTest, ComputeAddsProjectionsOfTheChosenSizeAndType) {
  auto volume = ctVolume();
  auto* controller = dynamic_cast<ConeBeamSimulationController*>(window->addAlgorithm(freeSimulation(*volume)));
  ASSERT_NE(controller, nullptr) << "the factory gives the simulation its controller";
  // The simulation was moved into the window, so from here on it is reached through its
  // controller.
  auto* sim = static_cast<ConeBeamSimulation*>(controller->algorithm());
  ASSERT_NE(controller->geometryEditor(), nullptr);
  EXPECT_NE(window->controllerFrame(controller->geometryEditor()), nullptr) << "the editor is shown beside it";
  ASSERT_NE(controller->visualisation(), nullptr);
  // The outline is in the 3-D view from the start, even with its mode still Off. The check box
  // switches the mode and does not add or remove the object.
  EXPECT_TRUE(window->display()->view3D(0)->glView()->hasObject(controller->visualisation()));

  EXPECT_EQ(controller->visualisation()->renderMode(), ConeBeamDisplayOptions::Off);
  child<QCheckBox>(*controller, "checkBoxShowGeometry")->click();
  EXPECT_EQ(controller->visualisation()->renderMode(), ConeBeamDisplayOptions::Trajectory);
  EXPECT_TRUE(controller->visualisation()->m_renderSource);
  child<QCheckBox>(*controller, "checkBoxContinuousOutput")->click();
  EXPECT_TRUE(sim->p_continuousUpdates.value());

  child<QComboBox>(*controller, "comboBoxProjection")->setCurrentIndex(ConeBeamSimulation::LogAttenuation);
  child<QSpinBox>(*controller, "spinBoxWidth")->setValue(8);
  child<QSpinBox>(*controller, "spinBoxHeight")->setValue(6);
  child<QSpinBox>(*controller, "spinBoxFrames")->setValue(3);
  // Chosen by its text, which ties the visible label to the GL type checked on each frame below.
  child<QComboBox>(*controller, "comboBoxDataType")->setCurrentText("UShort");
  auto* compute = child<QPushButton>(*controller, "pushButtonCompute");
  // isVisibleTo asks whether the button would show if its parent did. The window is not shown in
  // this test, so isVisible would be false in any case.
  ASSERT_TRUE(compute->isVisibleTo(controller)) << "a framed controller offers Compute";
  compute->click();
  ASSERT_EQ(sim->status(), Algorithm::Success);
  // The input volume belongs to the test and was not added to the data model, so the single entry
  // has to be the result.
  ASSERT_EQ(window->dataModel().size(), 1u);
  auto* set = dynamic_cast<SharedImageSet*>(window->dataModel().data()[0]);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set->get(i)->descriptor().size(), Eigen::Vector3i(8, 6, 1)) << i;
    EXPECT_EQ(static_cast<unsigned>(set->get(i)->descriptor().pixelType()), unsigned(GL_UNSIGNED_SHORT)) << i;
  }
}

TEST_F(SimulationControllersTest, ContinuousUpdatesRenderAgainOnEveryEditorEdit) {
  auto volume = ctVolume();
  auto sim = freeSimulation(*volume);
  ConeBeamSimulationController controller(sim.get());
  controller.init();
  child<QComboBox>(controller, "comboBoxProjection")->setCurrentIndex(ConeBeamSimulation::LogAttenuation);
  // 9 pixels of 33 mm: the centre pixel sees the 16 mm cube.
  child<QSpinBox>(controller, "spinBoxWidth")->setValue(9);
  child<QSpinBox>(controller, "spinBoxHeight")->setValue(9);
  child<QSpinBox>(controller, "spinBoxFrames")->setValue(1);
  controller.onCompute();
  ASSERT_EQ(window->dataModel().size(), 1u);
  auto* set = static_cast<SharedImageSet*>(window->dataModel().data()[0]);
  // Fetches the image anew on each call. The set pointer stays the same, so a larger sum later on
  // also shows that the re-render went into the existing set instead of a new one.
  auto total = [&] {
    MemImage const* m = set->get(0)->mem();
    double sum = 0;
    for (std::size_t i = 0; i < m->elementCount(); ++i) sum += m->elementAsDouble(i);
    return sum;
  };
  // The reference sum, taken at the distance the controller opened with, before the source is
  // moved.
  double const far = total();
  ASSERT_GT(far, 0.0);
  auto* sourceIso = controller.geometryEditor()->findChild<QDoubleSpinBox*>("doubleSpinBoxGeomSP");
  ASSERT_NE(sourceIso, nullptr);
  sourceIso->setValue(300);  // closer to the source: a larger shadow on the detector
  EXPECT_DOUBLE_EQ(total(), far) << "without continuous updates nothing is rendered";
  child<QCheckBox>(controller, "checkBoxContinuousOutput")->click();
  // A value other than the 300 already in the box is needed, since a spin box sends no change
  // signal when it is set to the value it holds.
  sourceIso->setValue(200);
  EXPECT_GT(total(), far);
}

TEST_F(SimulationControllersTest, AFailedComputeIsShownAndAddsNothing) {
  auto volume = ctVolume();
  auto sim = freeSimulation(*volume);
  ConeBeamSimulationController controller(sim.get());
  controller.init();
  // Changed after init(), so that nothing done on opening can put a usable distance back.
  sim->geometry().sourceDetDistance = 0;  // neither a distance nor stored matrices
  // Begins before the run, because it is the messages logged during onCompute that are looked up
  // below.
  Log::ScopedCapture capture;
  controller.onCompute();
  EXPECT_EQ(sim->status(), Algorithm::UnusableInput);
  // A failed run must leave no empty or partial set behind; the failure shows in the status bar
  // and the error log instead.
  EXPECT_EQ(window->dataModel().size(), 0u);
  EXPECT_TRUE(window->statusBar()->currentMessage().contains("failed")) << window->statusBar()->currentMessage().toStdString();
  EXPECT_TRUE(capture->contains(Log::Error, "CT.ConeBeamSimulation.Controller", "status 2"));
}

TEST_F(SimulationControllersTest, SingleFramePresetsDisableTheFramesBox) {
  auto volume = ctVolume();
  auto sim = freeSimulation(*volume);
  ConeBeamSimulationController controller(sim.get());
  controller.init();
  auto* geometry = child<QComboBox>(controller, "comboBoxSimGeom");
  auto* frames = child<QSpinBox>(controller, "spinBoxFrames");
  // Single shot, biplanar shot and EOS have a fixed number of frames.
  bool const fixed[8] = {false, false, false, true, true, true, false, false};
  // The order alternates between presets with a fixed and a free number of frames (3 fixed, 0
  // free, 4 fixed, 1 free, and so on), so the box has to be enabled again as well as disabled.
  for (int preset : {3, 0, 4, 1, 5, 2, 6, 7}) {
    geometry->setCurrentIndex(preset);
    EXPECT_EQ(sim->p_geometryPreset.value(), preset);
    EXPECT_EQ(frames->isEnabled(), !fixed[preset]) << ConeBeamSimulation::kGeometryPresetLabels[preset];
    EXPECT_EQ(frames->value(), sim->p_frames.value()) << "the box shows the preset's frame count";
  }
}

TEST_F(SimulationControllersTest, LoadingMatricesTurnsPresetsToCustomAndTakesTheirCount) {
  // Seven matrices written by the editor of another geometry.
  std::filesystem::path const dir =
      std::filesystem::temp_directory_path() / ("h45-sim-matrices-" + std::to_string(::getpid()));
  // The process id in the folder's name keeps test runs that go on at the same time out of each
  // other's files.
  std::filesystem::create_directories(dir);
  QString chosen = QString::fromStdString(dir.string());
  // Answers file dialogs in place of the user. It captures the string by reference, so changing
  // the string redirects the next dialog: the export gets the folder, the later load gets the file
  // written into it.
  QtHelpers::setFileDialogHandler([&](std::string const&, std::string const&, QString const&) { return chosen; });
  auto seven = GuiTest::projections(7);
  ConeBeamGeometryAlgorithm exporter(*seven);
  ConeBeamGeometryController exportEditor(&exporter);
  exportEditor.init();
  exportEditor.onExportGeometry();
  chosen = QString::fromStdString((dir / "P_CV.txt").string());

  auto volume = ctVolume();
  auto sim = freeSimulation(*volume);
  ConeBeamSimulationController controller(sim.get());
  controller.init();
  ASSERT_NE(controller.geometryEditor(), nullptr);
  // A real geometry and a real motion are picked first, so that the change of both to -1 after the
  // load can be seen.
  child<QComboBox>(controller, "comboBoxSimGeom")->setCurrentIndex(ConeBeamSimulation::FullScan);
  child<QComboBox>(controller, "comboBoxSimMotion")->setCurrentIndex(ConeBeamSimulation::Ramp);
  child<QSpinBox>(controller, "spinBoxFrames")->setValue(7);  // the loader takes as many matrices as frames
  controller.geometryEditor()->onLoadMatrices();
  // The handler is shared by all dialogs and refers to a local string, so it is taken out again
  // once the load is done.
  QtHelpers::setFileDialogHandler({});
  std::filesystem::remove_all(dir);

  ConeBeamGeometry const& g = sim->geometry();
  ASSERT_EQ(g.projectionMatrices.size(), 7u);
  EXPECT_TRUE(g.useMatrices);
  // -1 is the custom state, which matches no entry of the box: with stored matrices neither preset
  // describes the geometry any more.
  EXPECT_EQ(int(sim->p_geometryPreset.value()), -1);
  EXPECT_EQ(int(sim->p_motionPreset.value()), -1);
  EXPECT_EQ(sim->p_frames.value(), 7);
  EXPECT_EQ(child<QSpinBox>(controller, "spinBoxFrames")->value(), 7);
  ASSERT_EQ(g.modelViewMatrices.size(), 7u) << "the load stores both lists";
  // While the matrices are in use they decide the frame count and the path, so the controls that
  // would contradict them are locked.
  for (char const* name : {"spinBoxFrames", "comboBoxSimGeom", "comboBoxSimMotion"})
    EXPECT_FALSE(child<QWidget>(controller, name)->isEnabled()) << name;

  {
    // Leaving the matrices returns both presets from custom to their first entries.
    controller.geometryEditor()->findChild<QCheckBox*>("checkBoxUseMatrices")->click();
    // g refers to the simulation's own geometry, so the switch made in the editor is visible here
    // without fetching it again.
    EXPECT_FALSE(g.useMatrices);
    EXPECT_EQ(int(sim->p_geometryPreset.value()), 0);
    EXPECT_EQ(int(sim->p_motionPreset.value()), 0);
    // Taking the stored matrices again brings the frame count back to theirs.
    child<QSpinBox>(controller, "spinBoxFrames")->setValue(9);
    // Makes the count differ from the seven stored matrices. Otherwise the return to 7 after the
    // next click would prove nothing.
    ASSERT_EQ(sim->p_frames.value(), 9);
    controller.geometryEditor()->findChild<QCheckBox*>("checkBoxUseMatrices")->click();
    // The matrices were kept while switched off, and taking them up again overrides the 9 typed in
    // between.
    EXPECT_EQ(sim->p_frames.value(), 7);
    EXPECT_EQ(int(sim->p_geometryPreset.value()), -1);
  }
}

TEST_F(SimulationControllersTest, OffsetMarkerFollowsMotionAndPlacement) {
  auto volume = ctVolume();
  auto sim = freeSimulation(*volume);
  ConeBeamSimulationController controller(sim.get());
  controller.init();
  ViewGroup* group = window->display()->viewGroup(0);
  child<QCheckBox>(controller, "checkBoxMotionParams")->setChecked(true);
  child<QComboBox>(controller, "comboBoxSimMotion")->setCurrentIndex(ConeBeamSimulation::FollowingDetector);
  child<QSpinBox>(controller, "spinBoxPar")->setValue(4);
  // The preset brings offsets of its own; the user's edits replace them.
  child<QDoubleSpinBox>(controller, "doubleSpinBoxOfsX")->setValue(5.0);
  child<QDoubleSpinBox>(controller, "doubleSpinBoxOfsY")->setValue(0.0);
  child<QDoubleSpinBox>(controller, "doubleSpinBoxOfsZ")->setValue(0.0);
  ASSERT_NE(sim->motion(), nullptr);
  // param writes the named value into its second argument, so the variable is reused for each
  // later look at the motion.
  Eigen::Vector3d ofs = Eigen::Vector3d::Zero();
  sim->motion()->param("ofs", ofs);
  EXPECT_EQ(ofs, Eigen::Vector3d(5, 0, 0));
  // The marker appears with the next motion change that has an offset.
  child<QComboBox>(controller, "comboBoxSimMotion")->setCurrentIndex(ConeBeamSimulation::Ramp);
  // The marker stands at (5, 0, 0), so the user's offset is still in force after the change to
  // another motion preset.
  ASSERT_NE(controller.offsetMarker(), nullptr);
  EXPECT_TRUE(group->hasObject(controller.offsetMarker()->object()));
  EXPECT_EQ(controller.offsetMarker()->object()->points().front(), Eigen::Vector3d(5, 0, 0));

  // The user places the offset: the boxes and the motion take the placed point.
  child<QPushButton>(controller, "pushButtonOffset")->click();
  // Fetched after the button was clicked, because the manipulator that takes the next point
  // belongs to the marker as it is at that moment.
  auto* manipulator = dynamic_cast<PointBasedAnnotationManipulator*>(controller.offsetMarker()->manipulator());
  ASSERT_NE(manipulator, nullptr);
  EXPECT_TRUE(group->hasObject(controller.offsetMarker()->object()));
  // Stands for the user's click in a view. One point has to reach the Y box and all three
  // components of the motion's offset.
  ASSERT_TRUE(manipulator->click(Eigen::Vector3d(3, -4, 2)));
  EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(controller, "doubleSpinBoxOfsY")->value(), -4.0);
  sim->motion()->param("ofs", ofs);
  EXPECT_EQ(ofs, Eigen::Vector3d(3, -4, 2));

  // No Motion drops the marker, disables the parameters and leaves the motion block alone.
  child<QComboBox>(controller, "comboBoxSimMotion")->setCurrentIndex(ConeBeamSimulation::NoMotion);
  EXPECT_EQ(controller.offsetMarker(), nullptr);
  EXPECT_FALSE(child<QWidget>(controller, "groupBoxMotionParams")->isEnabled());
  // Starts at (-1, -1, -1) while ofs still holds (3, -4, 2). A read that left its argument
  // untouched would therefore leave the two unequal, and the comparison below could not pass by
  // accident.
  Eigen::Vector3d noMotion = Eigen::Vector3d::Constant(-1);
  sim->motion()->param("ofs", noMotion);
  // An edit that would change the offset's z to 9 if the panel still passed its values on to the
  // motion.
  child<QDoubleSpinBox>(controller, "doubleSpinBoxOfsZ")->setValue(9.0);
  sim->motion()->param("ofs", ofs);
  EXPECT_EQ(ofs, noMotion) << "setMotion is not called without motion";
}

TEST_F(SimulationControllersTest, WithoutExactlyOneInputNoGeometryChoosersOrEditor) {
  auto volume = ctVolume();
  // Built without setFactoryInfo, so the data list has no entry although the simulation does have
  // a volume. It is the list that decides, not the volume.
  auto sim = std::make_unique<ConeBeamSimulation>(*volume->get(0), nullptr);
  ConeBeamSimulationController controller(sim.get());
  controller.init();
  EXPECT_EQ(controller.geometryEditor(), nullptr);
  EXPECT_EQ(controller.visualisation(), nullptr);
  for (char const* name : {"comboBoxSimGeom", "comboBoxSimMotion", "checkBoxShowGeometry", "checkBoxMotionParams"})
    EXPECT_FALSE(child<QWidget>(controller, name)->isVisibleTo(&controller)) << name;
  // This controller was made directly and has no frame in the window, unlike the one from
  // addAlgorithm in ComputeAddsProjectionsOfTheChosenSizeAndType, so it offers no Compute button.
  EXPECT_FALSE(child<QWidget>(controller, "pushButtonCompute")->isVisibleTo(&controller)) << "unframed";
}

// --- spectral simulation ---------------------------------------------------------------------------

TEST_F(SimulationControllersTest, SpectralNestedControllersAreOwnedAndTheOutlineSwitches) {
  SpectralXRaySimulation sim(nullptr, {});
  // These pointers are declared outside the block so that they can be looked up after the
  // controller is gone. By then they serve as keys for the search and must not be dereferenced.
  GeometryAlgorithmController* geometry = nullptr;
  DefaultAlgorithmController* matrices = nullptr;
  GlView* view3d = window->display()->view3D(0)->glView();
  ConeBeamGeometryVisualisation* outline = nullptr;
  {
    SpectralXRaySimulationController controller(&sim);
    controller.init();
    geometry = controller.geometryController();
    matrices = controller.matrixController();
    ASSERT_NE(geometry, nullptr);
    ASSERT_NE(matrices, nullptr);
    // The element type is spelled out because the two pointers have different classes, from which
    // a plain braced list could not deduce a common one.
    for (AlgorithmController* nested : std::initializer_list<AlgorithmController*>{geometry, matrices}) {
      DefaultControllerDecorator* frame = window->controllerFrame(nested);
      ASSERT_NE(frame, nullptr) << "shown by the main window";
      EXPECT_FALSE(frame->expanded()) << "collapsed";
    }
    outline = controller.visualisation();
    ASSERT_NE(outline, nullptr);
    EXPECT_TRUE(view3d->hasObject(outline));
    EXPECT_EQ(outline->renderMode(), ConeBeamDisplayOptions::Outline);
    EXPECT_TRUE(outline->m_renderSource);

    // The editor is found by the name of the property, and clicking it takes the user's path from
    // the widget through the parameter to the outline.
    auto* toggle = qobject_cast<QCheckBox*>(controller.propertiesWidget()->editor("visualizeGeometry"));
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->isChecked());
    toggle->click();
    EXPECT_FALSE(sim.p_visualizeGeometry.value());
    EXPECT_EQ(outline->renderMode(), ConeBeamDisplayOptions::Off);
    EXPECT_FALSE(outline->m_renderSource);
    toggle->click();
    EXPECT_EQ(outline->renderMode(), ConeBeamDisplayOptions::Outline);
    EXPECT_TRUE(outline->m_renderSource);
  }
  // The nested controllers were shown by the window but belong to the outer controller, so its
  // destruction has to take their frames and the outline out of the window too.
  EXPECT_EQ(window->controllerFrame(geometry), nullptr) << "gone with their owner, and out of the window";
  EXPECT_EQ(window->controllerFrame(matrices), nullptr);
  EXPECT_FALSE(view3d->hasObject(outline));

  // Off at opening: switching it on later draws nothing.
  sim.p_visualizeGeometry.setValue(false);
  SpectralXRaySimulationController later(&sim);
  later.init();
  EXPECT_EQ(later.visualisation(), nullptr);
  qobject_cast<QCheckBox*>(later.propertiesWidget()->editor("visualizeGeometry"))->click();
  EXPECT_TRUE(sim.p_visualizeGeometry.value());
  EXPECT_EQ(later.visualisation(), nullptr);
}

// A controller made without its simulation shows nothing and survives a parameter notice.
TEST_F(SimulationControllersTest, SpectralControllerWithoutASimulation) {
  SpectralXRaySimulationController controller(nullptr);
  controller.init();
  controller.onParameterChanged("visualizeGeometry");
  EXPECT_EQ(controller.algorithm(), nullptr);
}

TEST_F(SimulationControllersTest, SpectralMissingNestedAlgorithmStopsWithItsMessage) {
  // The rows reflect the order of work in init(): the matrix controller is made first, then the
  // geometry controller. Without the matrix algorithm neither exists, while without the geometry
  // algorithm the matrix controller is already there and stays.
  struct Case {
    char const* what;
    bool dropMatrices, dropGeometry;
    char const* message;
    bool matrixController;
  } const cases[] = {
      {"no matrix algorithm", true, false, "Matrix IO algorithm was not created. Abort creating matrix IO controller.", false},
      {"no geometry algorithm", false, true, "Geometry algorithm was not created. Abort creating geometry controller.", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SpectralXRaySimulation sim(nullptr, {});
    // An empty pointer takes the place of the nested algorithm the simulation made for itself.
    if (c.dropMatrices) sim.p_matrixIOAlg.setValue(std::unique_ptr<ProjectionMatrixIoAlgorithm>());
    if (c.dropGeometry) sim.p_geometryAlg.setValue(std::unique_ptr<GeometryAlgorithm>());
    // Has to exist before init(), during which the message is logged.
    Log::ScopedCapture capture;
    SpectralXRaySimulationController controller(&sim);
    controller.init();
    EXPECT_TRUE(capture->contains(Log::Error, "CT.SpectralXRaySimulation.Controller", c.message));
    EXPECT_EQ(controller.matrixController() != nullptr, c.matrixController);
    EXPECT_EQ(controller.geometryController(), nullptr);
    // The outline comes after the nested controllers, so stopping at either of them leaves none.
    EXPECT_EQ(controller.visualisation(), nullptr);
  }
}

// A controller factory of another plug-in, asked first, whose controllers are of no class the spectral
// controller expects.
class ForeignControllerFactory : public AlgorithmControllerFactory {
public:
  ForeignControllerFactory() : AlgorithmControllerFactory("Foreign", false) {}
  // Counts its living instances in a counter of the factory, so a test can tell a deleted
  // controller from one that was merely dropped. The factory must outlive the controllers, as they
  // hold a reference to its counter.
  struct Plain : AlgorithmController {
    Plain(Algorithm* a, int& alive) : AlgorithmController(a), m_alive(alive) { ++m_alive; }
    ~Plain() override { --m_alive; }
    int& m_alive;
  };
  AlgorithmController* create(Algorithm* algorithm) const override { return new Plain(algorithm, alive); }
  // Mutable because create() is const but hands the counter on to controllers that change it.
  mutable int alive = 0;
};

TEST_F(SimulationControllersTest, SpectralDropsNestedControllersOfAnUnexpectedClass) {
  ForeignControllerFactory foreign;
  // Factories are asked in the order they were added. The suite's own is taken out and added again
  // behind the foreign one, which thus gets the first say.
  FactoryRegistry::get().removeAlgorithmControllerFactory(s_factory);
  FactoryRegistry::get().addAlgorithmControllerFactory(&foreign);
  FactoryRegistry::get().addAlgorithmControllerFactory(s_factory);
  SpectralXRaySimulation sim(nullptr, {});
  {
    SpectralXRaySimulationController controller(&sim);
    controller.init();
    EXPECT_EQ(controller.matrixController(), nullptr);
    EXPECT_EQ(controller.geometryController(), nullptr);
    // Checked while the outer controller is still alive, so a count of zero cannot come from its
    // destructor cleaning up.
    EXPECT_EQ(foreign.alive, 0) << "made, not kept, and deleted at once";
  }
  // The foreign factory is a local object and has to leave the registry before it is destroyed.
  // The suite's own stays registered for the tests that follow.
  FactoryRegistry::get().removeAlgorithmControllerFactory(&foreign);
}

// --- calibration simulation ------------------------------------------------------------------------

// A two-frame simulation of small frames without noise, on the markers of `cloud`.
void smallCalibrationSimulation(ConeBeamCalibrationSimulationAlgorithm& sim) {
  Properties p;
  // Reads the full configuration, changes a few entries and writes it back, so settings not named
  // here keep their values.
  sim.configuration(&p);
  // Points into p, so the edits below are part of what configure() receives.
  Properties* projections = p.subProperties("Projections");
  projections->setParam("width", 48);
  projections->setParam("height", 48);
  projections->setParam("numberOfFrames", 2);
  projections->setParam("addPoissonNoise", false);
  sim.configure(&p);
  // A fixed seed keeps what is random in the simulation the same from one run of the test to the
  // next.
  sim.p_seed.setValue(7ull);
}

TEST_F(SimulationControllersTest, CalibrationMarkersAreRedBlueThenGreenAndReusedAcrossRuns) {
  PointCloud cloud({{-10, 0, -5}, {0, 10, 0}, {10, -5, 5}});
  // The simulation holds the address of the cloud, not a copy, which is why the point added
  // further down turns up in the second run.
  ConeBeamCalibrationSimulationAlgorithm sim({&cloud});
  smallCalibrationSimulation(sim);
  ConeBeamCalibrationSimulationAlgorithmController controller(&sim);
  controller.init();
  ASSERT_NE(controller.markerView(), nullptr);
  ASSERT_NE(controller.geometryController(), nullptr);
  DefaultControllerDecorator* frame = window->controllerFrame(controller.geometryController());
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->expanded());
  EXPECT_EQ(controller.geometryController()->algorithm(), sim.coneBeamGeomAlg()) << "the simulation's own algorithm";
  EXPECT_TRUE(window->algorithms().empty()) << "the simulation keeps its geometry algorithm";

  controller.onCompute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  SharedImageSet* distorted = controller.distortedSet();
  SharedImageSet* undistorted = controller.undistortedSet();
  ASSERT_NE(distorted, nullptr);
  ASSERT_NE(undistorted, nullptr);
  EXPECT_TRUE(window->dataModel().contains(distorted));
  auto const& shown = controller.markerView()->sliceView()->slice().data();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, distorted);
  EXPECT_EQ(shown[1].first, undistorted);

  // Compares the fiducials with the simulation's three lists for one frame. They lie one colour
  // after the other, so with three markers index 4 is blue[1] and index 8 is green[2].
  auto checkFrame = [&](int f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(sim.markerInitialEstimationProjection().size(), 2u) << "a list per frame";
    auto const& red = sim.markerProjectionNoDistortion()[std::size_t(f)];
    auto const& blue = sim.markerProjectionDistortion()[std::size_t(f)];
    auto const& green = sim.markerInitialEstimationProjection()[std::size_t(f)];
    ASSERT_EQ(red.size(), 3u);
    ASSERT_EQ(blue.size(), 3u);
    ASSERT_EQ(green.size(), 3u) << "the initial estimate of every marker";
    auto const& fiducials = controller.fiducials();
    ASSERT_EQ(fiducials.size(), 9u);
    GlView* view = controller.markerView()->glView();
    for (std::size_t i = 0; i < 9; ++i) {
      GlPoint const& p = *fiducials[i]->object();
      Eigen::Vector2d const expected = i < 3 ? red[i] : i < 6 ? blue[i - 3] : green[i - 6];
      // Marker positions are detector coordinates in the image plane, so z is 0.
      EXPECT_EQ(p.points().front(), Eigen::Vector3d(expected.x(), expected.y(), 0)) << i;
      EXPECT_EQ(p.color(), i < 3   ? Eigen::Vector3d(1, 0, 0)
                           : i < 6 ? Eigen::Vector3d(0, 0, 1)
                                   : Eigen::Vector3d(0, 1, 0))
          << i;
      EXPECT_EQ(p.alpha(), 0.5);
      EXPECT_FALSE(p.labelVisible());
      EXPECT_TRUE(view->hasObject(&p));
    }
  };
  EXPECT_EQ(undistorted->focus(), distorted->focus());
  checkFrame(distorted->focus());
  // If both frames had the same positions, the checks after a change of focus would pass even if
  // the fiducials had not been moved.
  ASSERT_NE(sim.markerProjectionDistortion()[0][0], sim.markerProjectionDistortion()[1][0]) << "frames differ";
  // Taken once the first run has made the connections, as the number that neither a repeated
  // notice nor a second run may exceed.
  std::size_t const before = controller.numReceiverConnections();
  // The first value is the frame not in focus, so the loop begins with a real change; the other
  // two then visit both frames and leave the focus at 0.
  for (int f : {1 - distorted->focus(), 1, 0}) {
    distorted->setFocus(f);
    EXPECT_EQ(undistorted->focus(), f) << "the undistorted set follows";
    checkFrame(f);
  }
  controller.onAlgorithmOutputChanged();
  EXPECT_EQ(controller.numReceiverConnections(), before) << "the focus connection is made once";

  // A second run with a fourth marker: new sets, the first nine fiducials reused, one connection moved.
  std::vector<GlPoint*> first;
  // Remembers the drawn objects themselves, so that reuse can be told from new points at the same
  // index.
  for (auto const& f : controller.fiducials()) first.push_back(f->object());
  cloud.addPoint({0, -10, 8});
  controller.onCompute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  ASSERT_NE(controller.distortedSet(), distorted);
  // Four markers in three colours give 3 * 4 = 12 fiducials.
  ASSERT_EQ(controller.fiducials().size(), 12u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(controller.fiducials()[i]->object(), first[i]) << i;
  // With three markers index 3 was the first blue one. Now the reds take up 0 to 3, so a reused
  // fiducial has to be recoloured as well as moved.
  EXPECT_EQ(controller.fiducials()[3]->object()->color(), Eigen::Vector3d(1, 0, 0)) << "the fourth red marker";
  EXPECT_EQ(controller.fiducials()[11]->object()->color(), Eigen::Vector3d(0, 1, 0)) << "the fourth green marker";
  EXPECT_EQ(controller.numReceiverConnections(), before);
  int undistortedChanges = 0;
  // Connected after the second run and to the new undistorted set, so it counts just the changes
  // that the following lines cause there.
  controller.undistortedSet()->signalSelectionChanged.connect(nullptr, [&] { ++undistortedChanges; });
  distorted->setFocus(0);
  EXPECT_EQ(undistortedChanges, 0) << "the old sets are no longer followed";
  controller.distortedSet()->setFocus(1);
  EXPECT_EQ(controller.undistortedSet()->focus(), 1);
  // Exactly one notice for one change of focus: a second connection left over from the runs before
  // could show up as an extra one.
  EXPECT_EQ(undistortedChanges, 1);
}

}  // namespace
}  // namespace Tessarin::CT::SimulationControllersTests
