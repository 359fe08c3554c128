// The panels' editors driven with the keyboard and the wheel as a user drives them: a number typed at any speed
// reaches the algorithm whole once its edit ends, a wheel over an editor without focus scrolls the dock, and
// switches and choices are check boxes and choice boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabBar>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <QtTest/qtestspontaneevent.h>

#include <string>
#include <vector>

#include "Lib/AlgorithmFactory.h"
#include "Widgets/MainWindowBase.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/GuiFixtures.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "plugin/Registration.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "simulation/RadonTransformAlgorithm.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
namespace EditorsTestFile {

float ones(int, int, int) { return 1.0f; }

class EditorsTest : public Test::ShaderRepositoryTest {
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
  // Inputs of the algorithms the window owns: they outlive it.
  std::unique_ptr<SharedImageSet> projections = GuiTest::projections(8, 8, 6, 160, 120, &ones);
  std::unique_ptr<SharedImageSet> images = GuiTest::projections(1, 8, 8);
  std::unique_ptr<MainWindowBase> window;
};


/// A 16^3 grid of 4 mm voxels in place of the 512^3 default.
void smallVolume(ReconstructionAlgorithm& algorithm) {
  ImageDescriptor d(PixelType::Float, 16, 16, 16, 1);
  d.setSpacing(Eigen::Vector3d(4, 4, 4), true);
  algorithm.setVolumeDescriptor(ImageDescriptorWorld(d));
}

/// Clicks into an editor, selects its text, types `text` with no pause between the keys and tabs away.
void typeAndTabAway(QWidget* editor, std::string const& text) {
  ASSERT_NE(editor, nullptr);
  QWidget* top = editor->window();
  top->show();
  QApplication::setActiveWindow(top);
  QWidget* target = editor;
  if (auto* inner = editor->findChild<QLineEdit*>()) target = inner;  // a spin box's text
  QTest::mouseClick(target, Qt::LeftButton);
  ASSERT_TRUE(editor->hasFocus()) << editor->objectName().toStdString();
  QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(target, QString::fromStdString(text));
  QTest::keyClick(target, Qt::Key_Tab);
  EXPECT_FALSE(editor->hasFocus()) << "the Tab left " << editor->objectName().toStdString();
}

/// Shows the window with a dock far shorter than its panels, active and focused; the dock's scroll area (null
/// without one).
QScrollArea* shownDockScrollArea(MainWindowBase& window) {
  window.resize(900, 400);
  window.show();
  QApplication::setActiveWindow(&window);
  QApplication::processEvents();
  QScrollArea* area = nullptr;
  for (QWidget* p = window.controllerDock()->parentWidget(); p && !area; p = p->parentWidget())
    area = qobject_cast<QScrollArea*>(p);
  window.setFocus();
  return area;
}

std::vector<std::string> const kTyped = {"1.4", "2.5", "-0.75", "12.25"};

// Each number reaches the algorithm as typed: a generic panel's number box, its text field (a vector typed as
// text) and the geometry editor's boxes, among them those whose edit rewrites the other boxes.
TEST_F(EditorsTest, TypedNumbersArriveWhole) {
  RadonTransformAlgorithm radon(*images);
  DefaultAlgorithmController panel(&radon, QString(), false, false);
  panel.init();

  ReconstructionAlgorithm recon(*projections, nullptr);
  smallVolume(recon);
  ReconstructionAlgorithmController reconPanel(&recon);
  reconPanel.init();

  auto geometrySet = GuiTest::projections(4);
  ConeBeamGeometryAlgorithm geometryAlgorithm(*geometrySet);
  ConeBeamGeometryController geometry(&geometryAlgorithm);
  geometry.init();
  ConeBeamGeometry const& g = geometryAlgorithm.geometry();
  struct Box {
    char const* name;
    double ConeBeamParameters::*field;
  } const boxes[] = {
      {"doubleSpinBoxGeomVOX", &ConeBeamParameters::reconOffsetX},  // rewrites every box after its edit
      {"doubleSpinBoxGeomAO", &ConeBeamParameters::angleStart},
      {"doubleSpinBoxGeomDO", &ConeBeamParameters::detOffsetX},
  };

  for (std::string const& text : kTyped) {
    SCOPED_TRACE(text);
    double const expected = std::stod(text);
    typeAndTabAway(panel.propertiesWidget()->editor("minimumAngle"), text);
    EXPECT_EQ(radon.p_minimumAngle.value(), expected);

    typeAndTabAway(reconPanel.propertiesWidget()->editor("VolumeDescriptor/center"), text + " 0 " + text);
    Eigen::Vector3d const center = recon.volumeDescriptor().matrixToWorld().block<3, 1>(0, 3);
    EXPECT_EQ(center.x(), expected);
    EXPECT_EQ(center.z(), expected);

    for (Box const& b : boxes) {
      typeAndTabAway(geometry.findChild<QDoubleSpinBox*>(b.name), text);
      EXPECT_EQ(g.*b.field, expected) << b.name;
    }
  }
}

// A box being typed into keeps its text while the algorithm changes elsewhere; the value is the one typed.
TEST_F(EditorsTest, TypingIsNotOverwrittenByAnUpdate) {
  RadonTransformAlgorithm radon(*images);
  DefaultAlgorithmController panel(&radon, QString(), false, false);
  panel.init();
  auto* box = qobject_cast<QDoubleSpinBox*>(panel.propertiesWidget()->editor("stepAngle"));
  ASSERT_NE(box, nullptr);
  panel.show();
  QApplication::setActiveWindow(&panel);
  QWidget* text = box->findChild<QLineEdit*>();
  QTest::mouseClick(text, Qt::LeftButton);
  QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(text, "2.");
  radon.p_maximumAngle.setValue(90);  // the panel shows the change
  EXPECT_EQ(qobject_cast<QDoubleSpinBox*>(panel.propertiesWidget()->editor("maximumAngle"))->value(), 90);
  QTest::keyClicks(text, "5");
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_EQ(radon.p_stepAngle.value(), 2.5);
  EXPECT_EQ(radon.p_maximumAngle.value(), 90);
}

/// A wheel turn as the pointer delivers it: to the widget under the pointer, spontaneous, one notch (down for
/// a negative `notches`).
void wheelOver(QWidget* w, int notches) {
  QPoint const at = w->rect().center();
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&e);
  QApplication::instance()->notify(w, &e);
}

// A wheel over the dock's editors without focus leaves every value and moves the dock's scroll bar; once a box
// has the focus (a click), the wheel steps it.
TEST_F(EditorsTest, TheWheelScrollsTheDockOverEditorsWithoutFocus) {
  auto* recon = new ReconstructionAlgorithm(*projections, nullptr);
  smallVolume(*recon);
  window->addAlgorithm(std::unique_ptr<Algorithm>(recon));
  auto* radon = new RadonTransformAlgorithm(*images);
  auto* radonPanel = dynamic_cast<DefaultAlgorithmController*>(window->addAlgorithm(std::unique_ptr<Algorithm>(radon)));
  ASSERT_NE(radonPanel, nullptr);
  QScrollArea* area = shownDockScrollArea(*window);
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the dock must scroll for this test";

  Properties before;
  recon->configuration(&before);
  std::vector<QWidget*> editors;
  for (QWidget* w : window->controllerDock()->findChildren<QWidget*>())
    if ((qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w)) && w->isVisibleTo(window.get()) &&
        w->isEnabled())
      editors.push_back(w);
  ASSERT_GE(editors.size(), 5u);
  int wheeled = 0;
  for (QWidget* w : editors) {
    if (w->visibleRegion().isEmpty()) continue;  // scrolled out of sight: the pointer cannot be over it
    int const at = bar->value();
    QWidget* under = w->findChild<QLineEdit*>() ? w->findChild<QLineEdit*>() : w;
    wheelOver(under, -1);
    ++wheeled;
    EXPECT_FALSE(w->hasFocus()) << "the wheel gave " << w->objectName().toStdString() << " the focus";
    EXPECT_TRUE(bar->value() > at || bar->value() == bar->maximum())
        << "the dock did not scroll over " << w->objectName().toStdString();
  }
  EXPECT_GE(wheeled, 3);
  Properties after;
  recon->configuration(&after);
  EXPECT_TRUE(before == after) << "a wheel changed a value";
  EXPECT_EQ(radon->p_minimumAngle.value(), 0.0);
  EXPECT_EQ(radon->p_stepAngle.value(), 1.0);

  // With the focus, the wheel edits the box.
  bar->setValue(0);
  QApplication::processEvents();
  auto* step = qobject_cast<QDoubleSpinBox*>(radonPanel->propertiesWidget()->editor("stepAngle"));
  ASSERT_NE(step, nullptr);
  area->ensureWidgetVisible(step);
  QTest::mouseClick(step->findChild<QLineEdit*>(), Qt::LeftButton);
  ASSERT_TRUE(step->hasFocus());
  wheelOver(step->findChild<QLineEdit*>(), 1);
  EXPECT_EQ(radon->p_stepAngle.value(), 2.0) << "a focused box takes the wheel, a step at a time";
}

// The geometry editor's tabs (Global, Detector, Volume) do not switch under a wheel that scrolls the dock past
// them: a user scrolling down to "angle range" finds the tab that was shown.
// A solver picked in the reconstruction's choice box brings other rows: the dock stays where the user scrolled
// it and the box stays under the pointer, so the next click lands where it was aimed.
TEST_F(EditorsTest, PickingASolverKeepsTheDockWhereItWas) {
  CTAlgorithmControllerFactory controllers;  // the reconstruction's own panel, as the workstation has it
  FactoryRegistry::get().addAlgorithmControllerFactory(&controllers);
  struct Unregister {
    CTAlgorithmControllerFactory* f;
    ~Unregister() { FactoryRegistry::get().removeAlgorithmControllerFactory(f); }
  } const unregister{&controllers};
  auto* recon = new ReconstructionAlgorithm(*projections, nullptr);
  smallVolume(*recon);
  auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->addAlgorithm(std::unique_ptr<Algorithm>(recon)));
  ASSERT_NE(panel, nullptr);
  QScrollArea* area = shownDockScrollArea(*window);
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  auto solverBox = [&] { return qobject_cast<QComboBox*>(panel->propertiesWidget()->editor("solver")); };
  ASSERT_NE(solverBox(), nullptr);
  for (char const* solver : {"SART", "CG", "FDK", "SART"}) {
    SCOPED_TRACE(solver);
    area->ensureWidgetVisible(solverBox(), 0, 150);
    QApplication::processEvents();
    int const scrolled = bar->value();
    ASSERT_GT(bar->maximum(), 0) << "the dock must scroll for this test";
    QPoint const where = solverBox()->mapTo(area->viewport(), QPoint(0, 0));
    QComboBox* box = solverBox();
    box->setFocus(Qt::MouseFocusReason);
    int const index = box->findText(solver);
    ASSERT_GE(index, 0);
    box->setCurrentIndex(index);  // the pick as the popup makes it
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(recon->p_solver.value(), solver);
    EXPECT_EQ(bar->value(), scrolled) << "the dock moved";
    ASSERT_NE(solverBox(), nullptr);
    // Its row stays at the same height (the label column may widen with the new solver's keys).
    EXPECT_EQ(solverBox()->mapTo(area->viewport(), QPoint(0, 0)).y(), where.y()) << "the box moved under the pointer";
    EXPECT_TRUE(solverBox()->hasFocus()) << "the box picked from keeps the focus";
  }
}

TEST_F(EditorsTest, TheWheelOverATabBarScrollsTheDockAndKeepsTheTab) {
  // The CT panels, as the workstation has them: the reconstruction's and the geometry algorithm's editors.
  CTAlgorithmControllerFactory controllers;
  FactoryRegistry::get().addAlgorithmControllerFactory(&controllers);
  struct Unregister {
    CTAlgorithmControllerFactory* f;
    ~Unregister() { FactoryRegistry::get().removeAlgorithmControllerFactory(f); }
  } const unregister{&controllers};
  auto geometrySet = GuiTest::projections(4);
  auto* recon = new ReconstructionAlgorithm(*projections, nullptr);
  smallVolume(*recon);
  window->addAlgorithm(std::unique_ptr<Algorithm>(recon));
  window->addAlgorithm(std::make_unique<ConeBeamGeometryAlgorithm>(*geometrySet));
  QScrollArea* area = shownDockScrollArea(*window);
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the dock must scroll for this test";
  std::vector<QTabBar*> bars;
  for (QTabBar* t : window->controllerDock()->findChildren<QTabBar*>())
    if (t->isVisibleTo(window.get()) && t->count() > 1) bars.push_back(t);
  ASSERT_FALSE(bars.empty()) << "the geometry editor's tabs";
  for (QTabBar* t : bars) {
    area->ensureWidgetVisible(t);
    QApplication::processEvents();
    bar->setValue(std::min(bar->value(), bar->maximum() - 1));  // room to scroll on
    int const tab = t->currentIndex(), at = bar->value();
    for (int notches : {-1, 1, -1}) wheelOver(t, notches);  // down, up, down: a tab bar steps its tab each way
    EXPECT_EQ(t->currentIndex(), tab) << "the wheel switched the tab";
    EXPECT_NE(bar->value(), at) << "the dock did not scroll over the tab bar";
  }
}

// Switches are check boxes and enumerations choice boxes, stored as the configuration stores them: the
// reconstruction's solver switches, the grid's pixel type by name (stored as its code), the preprocessing's
// flags.
TEST_F(EditorsTest, SwitchesAreCheckBoxesAndCodesAreChoices) {
  ReconstructionAlgorithm recon(*projections, nullptr);
  smallVolume(recon);
  ReconstructionAlgorithmController reconPanel(&recon);
  reconPanel.init();
  ParameterPanel* panel = reconPanel.propertiesWidget();
  for (char const* key : {"normalize", "EventHandlers/enable logging"})
    EXPECT_NE(qobject_cast<QCheckBox*>(panel->editor(key)), nullptr) << key;
  // The projector's switches, in the problem's data term block.
  int projectorSwitches = 0;
  for (std::string const& key : panel->keys())
    if (key.ends_with("/useMaskInputApply") || key.ends_with("/interpolateInputApply")) {
      EXPECT_NE(qobject_cast<QCheckBox*>(panel->editor(key)), nullptr) << key;
      ++projectorSwitches;
    }
  EXPECT_EQ(projectorSwitches, 2);

  auto* type = qobject_cast<QComboBox*>(panel->editor("VolumeDescriptor/type"));
  ASSERT_NE(type, nullptr) << "the grid's pixel type is a choice";
  EXPECT_EQ(type->currentText(), "32-bit float");
  int const ushort = type->findText("unsigned 16-bit");
  ASSERT_GE(ushort, 0);
  // Three steps up the list with the keyboard, each a choice made.
  reconPanel.show();
  QApplication::setActiveWindow(&reconPanel);
  for (int i = type->currentIndex(); i > ushort; --i) {
    type = qobject_cast<QComboBox*>(panel->editor("VolumeDescriptor/type"));
    ASSERT_NE(type, nullptr);
    type->setFocus();
    QTest::keyClick(type, Qt::Key_Up);
  }
  EXPECT_EQ(recon.volumeDescriptor().pixelType(), PixelType::UShort);
  type = qobject_cast<QComboBox*>(panel->editor("VolumeDescriptor/type"));
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->currentText(), "unsigned 16-bit") << "the panel shows what the algorithm holds";

  auto* logging = qobject_cast<QCheckBox*>(panel->editor("EventHandlers/enable logging"));
  ASSERT_NE(logging, nullptr);
  bool const was = logging->isChecked();
  // On the box itself: a check box without text takes clicks on its indicator only.
  QTest::mouseClick(logging, Qt::LeftButton, Qt::NoModifier, QPoint(6, logging->height() / 2));
  EXPECT_NE(logging->isChecked(), was);
  Properties p;
  recon.configuration(&p);
  ASSERT_NE(p.subProperties("EventHandlers"), nullptr);
  EXPECT_EQ(p.subProperties("EventHandlers")->get<bool>("enable logging"), !was);

  ProjectionPreProcessingAlgorithm pre(*projections);
  DefaultAlgorithmController prePanel(&pre, QString(), false, false);
  prePanel.init();
  for (char const* key : {"inPlace", "normalize"})
    EXPECT_NE(qobject_cast<QCheckBox*>(prePanel.propertiesWidget()->editor(key)), nullptr) << key;
}

}  // namespace EditorsTestFile
}  // namespace Tessarin::CT
