// The README's registration route in the workstation's own window, as a user walks it: shots and volume open,
// CT > XRay 2D-3D Registration, decimals typed into the pose's boxes, Initialize, Compute, Cancel. With
// TESSARIN_TEST_SHOTS set it leaves the window's pictures there.
#include <gtest/gtest.h>

#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include "Widgets/NumberSpinBox.h"
#include "Widgets/TransformationMatrixWidget.h"
#include "gui/WorkstationFixture.h"
#include "gui/XRay2D3DRegistrationAlgorithmController.h"
#include "registration/EllipsoidPhantom.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT::GuiTest {
namespace {

// Adds nothing to WorkstationFixture, whose window, row selection, action lookup and picture
// helper the test below uses. The name groups the registration route under a suite of its own.
class RegistrationRouteTest : public WorkstationFixture {};

TEST_F(RegistrationRouteTest, TypedDecimalsMoveThePoseAndCancelPutsItBack) {
  TESSARIN_REQUIRE_GL();
  m_window->resize(1280, 800);
  // Keys go to the focused box of the active window, as under a window manager.
  m_window->activateWindow();
  QApplication::setActiveWindow(m_window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get(), 5000));
  auto volume = test::volume();
  volume->setModality(Data::CT);
  volume->setName("phantom");
  auto shots = test::shots(test::trueGeometry(), 2, 64, 64);
  shots->setName("shots");
  // The raw pointer is taken before the set is moved into the data model. The pose lambda reads
  // through it for the rest of the test.
  SharedImageSet* shotsSet = shots.get();
  m_window->dataModel().add(std::move(volume));
  m_window->dataModel().add(std::move(shots));
  selectRows({0, 1});
  QAction* entry = action("CT;XRay 2D-3D Registration");
  ASSERT_NE(entry, nullptr);
  entry->trigger();
  processEvents();
  auto* c = dynamic_cast<XRay2D3DRegistrationAlgorithmController*>(m_window->controllerFor(m_window->algorithms().back()));
  ASSERT_NE(c, nullptr) << m_window->lastError();
  auto* reg = c->registration();
  // Reads the pose from the shots' own metadata on each call, not from the panel, so the checks
  // see what reached the data.
  auto pose = [&] { return ConeBeamMetadata::get(*shotsSet)->geometry().isoMatrix(); };

  c->tabs()->setCurrentWidget(c->matrixWidget());
  processEvents();
  for (auto [row, typed, value] : {std::tuple{0, "2.5", 2.5}, std::tuple{1, "-1.25", -1.25}}) {
    NumberSpinBox* box = c->matrixWidget()->box(row, 3);
    box->setFocus(Qt::MouseFocusReason);
    box->selectAll();
    QTest::keyClicks(box, typed, Qt::NoModifier, 20);
    // Tab moves the focus on, which ends the editing of this box before the pose is read.
    QTest::keyClick(box, Qt::Key_Tab);
    processEvents();
    // The boxes show the inverse of the stored matrix: 2.5 typed in row 0 is expected at (0, 3) of
    // pose().inverse(), not of pose() itself.
    EXPECT_NEAR(pose().inverse()(row, 3), value, 1e-9) << typed;
  }
  shot("registration-1-decimals-typed");
  Eigen::Matrix4d const typedPose = pose();

  c->tabs()->setCurrentIndex(0);
  c->initializeButton()->click();
  processEvents();
  ASSERT_TRUE(c->computeButton()->isEnabled());
  Eigen::Matrix4d const beforeCompute = pose();
  ASSERT_TRUE(beforeCompute.isApprox(typedPose, 1e-9)) << "the initialisation keeps the typed pose";
  // Zero tolerances keep the optimizers from stopping on a small relative change before the timer
  // below has clicked Cancel.
  for (int l = 0; l < reg->numLevels(); ++l)
    if (auto opt = reg->nestedRegAlg(l)->optimizer()) opt->relTolX = opt->relTolF = 0.0;
  bool clicked = false, coarseSeen = false;
  QTimer watch;
  watch.setInterval(0);
  // The click on Compute returns when the run is over, so Cancel has to be clicked from a timer
  // that fires while the run processes events.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QProgressDialog* dialog = c->computeDialog();
    if (clicked || !dialog) return;
    // Levels count down from numLevels() - 1, the coarsest, to 0. With a single level this stays
    // false and Cancel is not clicked, so the test needs two or more.
    bool const coarse = reg->p_currentResolutionLevel == reg->numLevels() - 1 && reg->numLevels() > 1;
    coarseSeen |= coarse;
    auto opt = reg->nestedRegAlg(0)->optimizer();
    // Waits until the coarse level has been seen and left, and level 0 has made five evaluations,
    // so the cancel falls in the middle of the fine search.
    if (!coarseSeen || coarse || !opt || opt->evaluations() < 5) return;
    if (char const* folder = std::getenv("TESSARIN_TEST_SHOTS"); folder && *folder)
      dialog->grab().save(QString(folder) + "/registration-2-running-dialog.png", "PNG");
    clicked = true;
    dialog->findChild<QPushButton*>()->click();
  });
  watch.start();
  c->computeButton()->click();
  watch.stop();
  processEvents();
  shot("registration-3-cancelled");
  ASSERT_TRUE(clicked) << "the fine level was never seen running";
  EXPECT_EQ(reg->status(), Algorithm::Cancelled);
  EXPECT_EQ(status(), "XRay 2D-3D Registration cancelled");
  EXPECT_TRUE(pose().isApprox(beforeCompute, 1e-12)) << "the shots are where they were before Compute";
  EXPECT_NEAR(c->matrixWidget()->box(0, 3)->value(), 2.5, 1e-9);
  EXPECT_NEAR(c->matrixWidget()->box(1, 3)->value(), -1.25, 1e-9);
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
