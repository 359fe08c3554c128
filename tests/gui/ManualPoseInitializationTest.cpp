// The manual pose panel and its view interaction: gizmo proxy, buttons, rotation-centre marker, and the
// drags, wheel steps and double clicks of synthetic Qt events in a shot view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWheelEvent>

#include "Core/Log.h"
#include "GL/GlView.h"
#include "Lib/TypedImage.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "gui/PoseInitializationPanelsTest.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

namespace Tessarin::CT::GuiTest {
namespace {

using ManualPanel = XRay2D3DRegistrationManualInitializationController;
using ViewInteractionM = ManualPanel::ManualInitializationViewInteraction;

Eigen::Matrix4d shiftBy(Eigen::Vector3d const& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

// Rotation by `degrees` about the line through p along the unit vector u.
Eigen::Matrix4d turnAbout(Eigen::Vector3d const& p, Eigen::Vector3d const& u, double degrees) {
  Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
  r.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * M_PI / 180, u.normalized()).toRotationMatrix();
  return shiftBy(p) * r * shiftBy(-p);
}

void send(QWidget& w, QEvent::Type type, QPoint p, Qt::MouseButton b, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent e(type, QPointF(p), QPointF(p), b, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(b),
                mods);
  QApplication::sendEvent(&w, &e);
}

void space(QWidget& w) {
  QKeyEvent e(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

class ManualPoseTest : public PoseInitializationPanelsTest {
protected:
  void SetUp() override {
    PoseInitializationPanelsTest::SetUp();
    m_view.sliceView()->slice().setData({{m_shots.get(), nullptr}});
    m_view.glView()->resize(200, 200);  // shows the 160 mm shots at 1.25 pixels per mm
  }
  Eigen::Vector2d texture(int shot, Eigen::Vector3d const& X) {
    return Utils::project(*m_shots, shot, {X}, Utils::TextureCoordinates).at(0);
  }
  ViewInteractionM* install(XRay2D3DRegistrationAlgorithm& driver) {
    auto owned = std::make_unique<ViewInteractionM>(m_view, driver, m_window, 0);
    ViewInteractionM* raw = owned.get();
    m_view.addInteraction(std::move(owned), 0);
    return raw;
  }
  QApplication& m_app = qtApp();  // before the widgets
  MainWindowBase m_window;
  ImageView2D m_view;
  ViewGroup m_group;
};

TEST_F(ManualPoseTest, PanelProxyButtonsAndRotationCentre) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  Eigen::Matrix4d const M = Pose::eulerToMat(Eigen::Vector3d(4, -6, 3), Eigen::Vector3d(8, -5, 12));
  geometry().setIsoMatrix(M);
  ManualPanel panel(geometry(), nullptr, m_view, m_group, *driver.initPointDirection(), m_window);
  EXPECT_EQ(panel.name(), "Manual");
  int changes = 0;
  driver.geometryChanged.connect(nullptr, [&] { ++changes; });

  // The proxy's pose is the inverse of the iso-matrix, both ways.
  EXPECT_TRUE(panel.proxy().matrix().isApprox(M.inverse(), 1e-12));
  Eigen::Matrix4d const X = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-7, 3, 9));
  panel.proxy().setMatrix(X);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(X.inverse(), 1e-12));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(m_group.view3D()->glView()->hasObject(&panel.proxy()));
  EXPECT_EQ(panel.proxy().extent(), 5 * s_volume->get(0)->descriptor().extent());

  // Translate and Rotate exclude each other; unchecking leaves no mode.
  panel.translateButton()->click();
  EXPECT_EQ(panel.meshManipulator().mode(), 1);
  panel.rotateButton()->click();
  EXPECT_EQ(panel.meshManipulator().mode(), 2);
  EXPECT_FALSE(panel.translateButton()->isChecked());
  // A gizmo turn about its centre (the iso-centre in the world) is written back as the inverse pose.
  Eigen::Vector3d const g = panel.meshManipulator().gizmoCenter();
  EXPECT_LT((g - (X * Eigen::Vector4d(0, 0, 0, 1)).head<3>()).norm(), 1e-9);
  panel.meshManipulator().drag(Eigen::Vector3d(0, 0, 0.1));
  Eigen::Matrix4d const turned = turnAbout(g, Eigen::Vector3d::UnitZ(), 0.1 * 180 / M_PI) * X;
  EXPECT_TRUE(geometry().isoMatrix().isApprox(turned.inverse(), 1e-9));
  panel.rotateButton()->click();
  EXPECT_EQ(panel.meshManipulator().mode(), 0);

  // Reset: the level-0 starting pose before any initialisation, the initialised pose after one.
  panel.resetButton()->click();
  EXPECT_TRUE(geometry().isoMatrix().isApprox(driver.nestedRegAlg(0)->initialGeometry().isoMatrix(), 1e-12));
  geometry().setIsoMatrix(M);
  ASSERT_TRUE(driver.initialize());  // NOOP keeps M and saves it
  geometry().setIsoMatrix(X);
  panel.resetButton()->click();
  EXPECT_TRUE(geometry().isoMatrix().isApprox(M, 1e-12));

  // The rotation-centre marker: hidden, shown where the driver's centre is, dragged to set it.
  GlPoint* marker = panel.rotationCenterObject()->object();
  EXPECT_FALSE(marker->visible());
  panel.showRotationCenterButton()->click();
  EXPECT_TRUE(marker->visible());
  EXPECT_LT((marker->points()[0] - driver.rotationCenter()).norm(), 1e-9);
  auto& mm = dynamic_cast<PointBasedAnnotationManipulator&>(*panel.rotationCenterObject()->manipulator());
  Eigen::Vector3d const before = driver.rotationCenter();
  mm.hover();
  EXPECT_LT((driver.rotationCenter() - before).norm(), 1e-9);
  mm.click(Eigen::Vector3d(3, 4, 5));
  EXPECT_LT((driver.rotationCenter() - Eigen::Vector3d(3, 4, 5)).norm(), 1e-9);
  EXPECT_LT((marker->points()[0] - Eigen::Vector3d(3, 4, 5)).norm(), 1e-9);
  // Hiding the annotations hides the gizmo only.
  panel.setAnnotationsVisible(false);
  EXPECT_FALSE(panel.meshManipulator().visible());
  EXPECT_TRUE(marker->visible());
}

TEST_F(ManualPoseTest, MoveToCenterMapsTheVolumeCentreToTheIsoCentre) {
  TESSARIN_REQUIRE_GL();
  Eigen::Matrix4d const original = s_volume->get(0)->matrixToWorld();
  s_volume->get(0)->setMatrixToWorld(shiftBy(Eigen::Vector3d(6, -4, 9)));
  {
    XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
    Eigen::Matrix4d const M = Pose::eulerToMat(Eigen::Vector3d(4, -6, 3), Eigen::Vector3d(8, -5, 12));
    geometry().setIsoMatrix(M);
    ManualPanel panel(geometry(), nullptr, m_view, m_group, *driver.initPointDirection(), m_window);
    panel.moveToCenterButton()->click();
    Eigen::Matrix4d const N = geometry().isoMatrix();
    EXPECT_LT((N * Eigen::Vector4d(6, -4, 9, 1)).head<3>().norm(), 1e-9);
    EXPECT_TRUE((N.block<3, 3>(0, 0).isApprox(M.block<3, 3>(0, 0), 1e-12)));
  }
  s_volume->get(0)->setMatrixToWorld(original);
}

TEST_F(ManualPoseTest, DragsAndWheelMoveThePoseAboutThePivot) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  Eigen::Matrix4d const M = Pose::eulerToMat(Eigen::Vector3d(2, -3, 1), Eigen::Vector3d(3, 5, -2));
  geometry().setIsoMatrix(M);
  ViewInteractionM* vi = install(driver);
  vi->setPivot(Eigen::Vector3d(5, -3, 4));
  Eigen::Vector3d const p = vi->pivot(), other(-12, 9, 15);
  QPoint const press(100, 100);

  // Off until the space key; the key itself is never taken.
  send(m_view, QEvent::MouseButtonPress, press, Qt::LeftButton);
  send(m_view, QEvent::MouseMove, press + QPoint(30, -10), Qt::LeftButton);
  send(m_view, QEvent::MouseButtonRelease, press + QPoint(30, -10), Qt::LeftButton);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(M, 1e-15));
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  EXPECT_FALSE(vi->sceneEvent(&key));
  EXPECT_TRUE(vi->active());
  EXPECT_TRUE(vi->pivotMarker().visible());

  // Left drag: rotation of 0.2 degrees per pixel about the camera axes through the pivot.
  Eigen::Vector2d const p0 = texture(0, p), o0 = texture(0, other);
  Eigen::Matrix4d const press0 = geometry().modelMatrix(0, 2);
  send(m_view, QEvent::MouseButtonPress, press, Qt::LeftButton);
  send(m_view, QEvent::MouseMove, press + QPoint(30, -10), Qt::LeftButton);
  Eigen::Matrix3d const N = press0.inverse().block<3, 3>(0, 0);
  Eigen::Matrix4d const Q = shiftBy(p) * turnAbout(Eigen::Vector3d::Zero(), N.col(0), 2) *
                            turnAbout(Eigen::Vector3d::Zero(), N.col(1), 6) * shiftBy(-p);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(M * Q, 1e-9));
  EXPECT_LT((texture(0, p) - p0).norm(), 1e-9) << "the pivot stays where it shows";
  EXPECT_GT((texture(0, other) - o0).norm(), 1e-3);
  // Each move counts from the press; no displacement changes nothing.
  Eigen::Matrix4d const afterFirst = geometry().isoMatrix();
  send(m_view, QEvent::MouseMove, press + QPoint(30, -10), Qt::LeftButton);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(afterFirst, 1e-12));
  send(m_view, QEvent::MouseMove, press, Qt::LeftButton);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(afterFirst, 1e-12));
  // Wheel events wait for the drag to end.
  QWheelEvent duringDrag{QPointF(press), QPointF(press), QPoint(), QPoint(0, 120), Qt::LeftButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false};
  EXPECT_FALSE(vi->sceneEvent(&duringDrag));
  send(m_view, QEvent::MouseButtonRelease, press, Qt::LeftButton);

  // Wheel: 120 moves the volume 120 s1 / 6400 towards the source, along the pivot's ray.
  ConeBeamGeometry& G = geometry();
  double const s1 = Utils::getDetectorScaling(G.matrix(0, 2), G)[1];
  auto sourceNow = [&] {
    return Utils::backproject(*m_shots, 0, {texture(0, p)}, Utils::TextureCoordinates).at(0).start;
  };
  Eigen::Vector3d const sBefore = sourceNow();
  Eigen::Vector2d const pBefore = texture(0, p);
  QWheelEvent wheel{QPointF(press), QPointF(press), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false};
  QApplication::sendEvent(&m_view, &wheel);
  // In the volume's frame the source comes closer to the pivot by that much.
  Eigen::Vector3d const sAfter = sourceNow();
  EXPECT_NEAR((sBefore - p).norm() - (sAfter - p).norm(), 120 * s1 / 6400, 1e-6);
  EXPECT_LT(((sBefore - sAfter).normalized() - (sBefore - p).normalized()).norm(), 1e-6);
  EXPECT_LT((texture(0, p) - pBefore).norm(), 1e-9);

  // Control with the left button rolls about the ray through the pivot (e = (40, 0), f = (0, 40): -90 degrees).
  GlView* gl = m_view.glView();
  gl->updateCamera();
  Eigen::Vector4d const w = m_shots->get(0)->textureToWorldMatrix() *
                            Eigen::Vector4d(texture(0, p).x(), texture(0, p).y(), 0.5, 1);
  Eigen::Vector3d const win = gl->viewState().project(Eigen::Vector3d(w.x(), w.y(), 0.5));
  Eigen::Vector2d const s(win.x(), gl->height() - win.y());
  QPoint const rollPress(int(std::lround(s.x())) + 40, int(std::lround(s.y())));
  QPoint const rollTo = rollPress + QPoint(-40, 40);
  Eigen::Vector2d const e = Eigen::Vector2d(rollPress.x(), rollPress.y()) - s, f = Eigen::Vector2d(rollTo.x(), rollTo.y()) - s;
  double const theta = std::atan2(e.x() * f.y() - e.y() * f.x(), e.dot(f)) * 180 / M_PI;
  ASSERT_NEAR(theta, 90, 2);
  Eigen::Matrix4d const iso0 = geometry().isoMatrix();
  auto ray = Utils::backproject(*m_shots, 0, {texture(0, p)}, Utils::TextureCoordinates).at(0);
  send(m_view, QEvent::MouseButtonPress, rollPress, Qt::LeftButton, Qt::ControlModifier);
  send(m_view, QEvent::MouseMove, rollTo, Qt::LeftButton, Qt::ControlModifier);
  send(m_view, QEvent::MouseButtonRelease, rollTo, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(iso0 * turnAbout(p, ray.end - ray.start, -theta), 1e-9));
  EXPECT_LT((texture(0, p) - pBefore).norm(), 1e-9);

  // Shift or Alt leave the press to others; space switches the handler off again.
  Eigen::Matrix4d const iso1 = geometry().isoMatrix();
  send(m_view, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::ShiftModifier);
  send(m_view, QEvent::MouseMove, press + QPoint(5, 5), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_TRUE(geometry().isoMatrix().isApprox(iso1, 1e-15));
  space(m_view);
  EXPECT_FALSE(vi->active());
  EXPECT_FALSE(vi->pivotMarker().visible());
}

TEST_F(ManualPoseTest, RightClickOpensTheMenuOnlyWithoutADragAndPanFollowsTheMouse) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  ViewInteractionM* vi = install(driver);
  space(m_view);
  int menus = 0;
  m_view.signalContextMenu.connect(nullptr, [&](QPoint) { ++menus; });
  QPoint const press(100, 100);
  send(m_view, QEvent::MouseButtonPress, press, Qt::RightButton);
  send(m_view, QEvent::MouseButtonRelease, press, Qt::RightButton);
  EXPECT_EQ(menus, 1);
  // A right drag pans: the pivot's image follows the mouse (200 window pixels span the whole shot).
  Eigen::Vector2d const before = texture(0, vi->pivot());
  send(m_view, QEvent::MouseButtonPress, press, Qt::RightButton);
  send(m_view, QEvent::MouseMove, press + QPoint(20, 0), Qt::RightButton);
  send(m_view, QEvent::MouseButtonRelease, press + QPoint(20, 0), Qt::RightButton);
  EXPECT_EQ(menus, 1);
  Eigen::Vector2d const moved = texture(0, vi->pivot()) - before;
  EXPECT_NEAR(std::abs(moved.x()), 20.0 / 200, 1e-3);
  EXPECT_NEAR(moved.y(), 0, 1e-6);
}

TEST_F(ManualPoseTest, DoubleClickPicksAMeshCrossingElseTheBrightestSampleBetweenDetectorAndSource) {
  TESSARIN_REQUIRE_GL();
  // The central ray of shot 0 (iso-matrix identity: the view centre sees it).
  auto ray = Utils::backproject(*m_shots, 0, {Eigen::Vector2d(0.5, 0.5)}, Utils::TextureCoordinates).at(0);
  Eigen::Vector3d const towardsSource = (ray.start - ray.end).normalized();
  // A 64 mm volume, dark except for a rod on that ray 10 to 30 mm from the iso-centre towards the source.
  auto mem = TypedImage<float>::create(Eigen::Vector3i(32, 32, 32), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(2), true);
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        Eigen::Vector3d const c = 2 * (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(15.5));
        double const along = c.dot(towardsSource);
        bool const rod = (c - along * towardsSource).norm() < 4 && along >= 10 && along <= 30;
        (*mem)[(std::size_t(z) * 32 + y) * 32 + x] = rod ? 1.0f : 0.0f;
      }
  SharedImageSet volume;
  volume.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
  volume.setModality(Data::CT);
  XRay2D3DRegistrationAlgorithm driver(*m_shots, volume);
  ViewInteractionM* vi = install(driver);
  space(m_view);
  send(m_view, QEvent::MouseButtonDblClick, QPoint(100, 100), Qt::LeftButton);
  // 100 samples over t in [0, 1] (detector to source): 51/99 and 52/99 lie in the rod, the first one wins.
  double const t = 51.0 / 99;
  EXPECT_LT((vi->pivot() - (t * ray.start + (1 - t) * ray.end)).norm(), 1e-6);
  EXPECT_LT((vi->pivotMarker().points()[0] - vi->pivot()).norm(), 1e-12);

  // A mesh annotation on the volume wins over the voxels: halfway between its last two crossings.
  auto cube = std::make_unique<GlMesh>();
  std::vector<Eigen::Vector3d> v;
  for (int k = 0; k < 8; ++k) v.emplace_back(k & 1 ? 8 : -8, k & 2 ? 8 : -8, k & 4 ? 8 : -8);
  cube->setTriangles(v, {{0, 1, 3}, {0, 3, 2}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                         {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 3, 7}, {1, 7, 5}});
  m_window.annotationModel().addAnnotation(&volume, std::move(cube));
  send(m_view, QEvent::MouseButtonDblClick, QPoint(100, 100), Qt::LeftButton);
  Eigen::Vector3d const iso = ray.end + (ray.start - ray.end) * 0.5;  // SDD 1000, SPD 500: the ray's middle
  EXPECT_LT(vi->pivot().norm(), 1e-6);
  EXPECT_LT(iso.norm(), 1e-6);

  // A view on a shot that does not exist finds no ray: logged, the pivot stays.
  vi->setSisIndex(7);
  Log::ScopedCapture capture;
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(60, 60), QPointF(60, 60), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  EXPECT_FALSE(vi->sceneEvent(&dbl));
  EXPECT_TRUE(capture->contains(Log::Error, "", "Failed to backproject point"));
  EXPECT_LT(vi->pivot().norm(), 1e-6);
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
