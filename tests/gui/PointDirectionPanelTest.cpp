// The point-and-direction panel: arrows placed through synthetic manipulator events, the initialisation
// they feed, the helper lines and the manual rotation slider.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSlider>

#include "Core/Log.h"
#include "GL/GlView.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "gui/PoseInitializationPanelsTest.h"
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

namespace Tessarin::CT::GuiTest {
namespace {

using PdPanel = XRay2D3DRegistrationInitializationPointDirectionController;
constexpr char kPdPanelCategory[] = "CT.XRay2D3DRegistration.InitializationPointDirection.Controller";

PointBasedAnnotationManipulator& arrowManip(PdPanel::ArrowObject* o) {
  EXPECT_NE(o, nullptr);
  return *dynamic_cast<PointBasedAnnotationManipulator*>(o->manipulator());
}

class PointDirectionPanelTest : public PoseInitializationPanelsTest {
protected:
  SharedImage* volumeImage() { return s_volume->get(0); }
};

TEST_F(PointDirectionPanelTest, ArrowsFeedTheInitialisationThatMapsTheTargetToTheTriangulatedPoint) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3d const P0(3, -4, 5), P1 = P0 + Eigen::Vector3d(8, 6, -10);
  std::array<std::array<Eigen::Vector3d, 2>, 2> shown;
  for (int j = 0; j < 2; ++j) shown[std::size_t(j)] = {onImage(j, P0), onImage(j, P1)};
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  geometry().setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(2, 1, -3), Eigen::Vector3d(-3, 2, 4)));
  driver.geometryChanged.emitSignal();
  auto& pd = *driver.initPointDirection();
  m_shots->setFocus(0);
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  PdPanel panel(nullptr, view, group, pd, window);
  EXPECT_TRUE(panel.slider()->isEnabled()) << "a volume arrow waits and no second direction is stored";

  // An arrow is stored once it has both points; then the view moves to the shot still to be done.
  PdPanel::ArrowObject* a0 = panel.arrow(m_shots->get(0), "shotTargetPoints");
  arrowManip(a0).click(shown[0][0]);
  EXPECT_TRUE(pd.shotTargetPoints(0).empty()) << "one point is not an arrow";
  arrowManip(a0).hover();
  arrowManip(a0).click(shown[0][1]);
  EXPECT_EQ(pd.shotTargetPoints(0), (std::vector<Eigen::Vector3d>{shown[0][0], shown[0][1]}));
  EXPECT_TRUE(panel.shotSettled(0));
  EXPECT_EQ(m_shots->focus(), 1);
  // Shot 0's target has its epipolar line drawn in shot 1: the image there of the target's ray.
  GlLine* epi = panel.epipolarLine(1, 0);
  ASSERT_NE(epi, nullptr);
  EXPECT_TRUE(view.glView()->hasObject(epi));
  Eigen::Vector3d const e0 = epi->points()[0], ed = (epi->points()[1] - e0).normalized();
  Eigen::Vector3d const q = onImage(1, rayThrough(0, shown[0][0]).midpoint());
  EXPECT_LT((q - e0 - ed * ed.dot(q - e0)).norm(), 1e-6);

  PdPanel::ArrowObject* a1 = panel.arrow(m_shots->get(1), "shotTargetPoints");
  arrowManip(a1).click(shown[1][0]);
  arrowManip(a1).click(shown[1][1]);
  EXPECT_EQ(m_shots->focus(), 1) << "every shot is settled: the view stays";
  Eigen::Vector3d const a(1, 2, 3), b(1, 2, 18);
  PdPanel::ArrowObject* va = panel.arrow(volumeImage(), "volTargetPoints");
  arrowManip(va).click(a);
  arrowManip(va).click(b);
  EXPECT_EQ(pd.volumeTargetPoints, (std::vector<Eigen::Vector3d>{a, b}));
  EXPECT_TRUE(panel.slider()->isEnabled());

  driver.p_initializationMode.setValue(XRay2D3DRegistrationAlgorithm::PointDirection);
  ASSERT_TRUE(driver.initialize());
  panel.afterInitialization();
  panel.onSceneChanged();
  // Under the new pose the shot targets' rays meet at the volume target.
  auto meet = rayThrough(0, shown[0][0]).shortestConnectingLine(rayThrough(1, shown[1][0]));
  ASSERT_TRUE(meet);
  EXPECT_LT((meet->midpoint() - a).norm(), 1e-3);
  EXPECT_LT(meet->length(), 1e-3);

  // Four rays, in the group's 3-D view (found by its type), shown now that the pose is initialised.
  ASSERT_EQ(panel.numTargetRays(), 4);
  std::vector<GlObject*> rays;
  for (int k = 0; k < 4; ++k) {
    ASSERT_NE(panel.targetRay(k), nullptr) << k;
    EXPECT_TRUE(group.view3D()->glView()->hasObject(panel.targetRay(k)->object())) << k;
    EXPECT_TRUE(panel.targetRay(k)->visible());
    EXPECT_EQ(panel.targetRay(k)->object()->lineWidth(), k % 2 ? 0.5 : 1.5);
    rays.push_back(panel.targetRay(k)->object());
  }
  ASSERT_NE(panel.shot0Arrow(), nullptr);
  EXPECT_TRUE(group.view3D()->glView()->hasObject(panel.shot0Arrow()->object()));

  // "Unset all": shot arrows, stored shot points, rays and their entries go; the volume arrow stays.
  panel.unsetShotsButton()->click();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(panel.targetRay(k), nullptr) << k;
    EXPECT_FALSE(group.view3D()->glView()->hasObject(rays[std::size_t(k)])) << k;
  }
  EXPECT_EQ(panel.arrow(m_shots->get(0), "shotTargetPoints"), nullptr);
  EXPECT_TRUE(pd.shotTargetPoints(1).empty());
  EXPECT_EQ(panel.epipolarLine(1, 0), nullptr);
  EXPECT_NE(panel.arrow(volumeImage(), "volTargetPoints"), nullptr);
  // A rebuild after that must not touch the destroyed rays.
  panel.onSceneChanged();
  panel.setAnnotationsVisible(false);
  panel.addShotsButton()->click();
  EXPECT_NE(panel.arrow(m_shots->get(1), "shotTargetPoints"), nullptr);
  EXPECT_EQ(m_shots->focus(), 0);
  EXPECT_EQ(panel.visibilityButton()->text(), "Hide annotations");
}

TEST_F(PointDirectionPanelTest, SliderTurnsAboutTheVolumeDirection) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  Eigen::Matrix4d const M = Pose::eulerToMat(Eigen::Vector3d(5, -2, 1), Eigen::Vector3d(10, 20, -15));
  geometry().setIsoMatrix(M);
  auto& pd = *driver.initPointDirection();
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  PdPanel panel(nullptr, view, group, pd, window);
  Log::ScopedCapture capture;
  panel.slider()->setValue(30);
  EXPECT_TRUE(capture->contains(Log::Error, kPdPanelCategory, "Cannot rotate volume without volume target points"));
  EXPECT_TRUE(geometry().isoMatrix().isApprox(M, 1e-12));

  Eigen::Vector3d const a(4, -3, 2), b(-6, 5, 12), d = (b - a).normalized();
  pd.volumeTargetPoints = {a, b};
  Eigen::Vector3d const c = (M * a.homogeneous()).hnormalized();
  Eigen::Vector3d const Ld = (M.block<3, 3>(0, 0) * d).normalized();
  int changes = 0;
  driver.geometryChanged.connect(nullptr, [&] { ++changes; });
  std::map<int, Eigen::Matrix4d> pose;
  for (int v : {90, 360, 0}) {
    panel.slider()->setValue(v);
    pose[v] = geometry().isoMatrix();
    // Whatever the angle: a still maps to c, and the volume direction to the direction of L d.
    EXPECT_LT(((pose[v] * a.homogeneous()).hnormalized() - c).norm(), 1e-9) << v;
    EXPECT_LT((pose[v].block<3, 3>(0, 0) * d - Ld).norm(), 1e-9) << v;
  }
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(pose[0].isApprox(pose[360], 1e-9));
  // 90 degrees from the shortest-arc pose, about the direction through the target.
  Eigen::Matrix3d const rel = pose[90].block<3, 3>(0, 0) * pose[0].block<3, 3>(0, 0).transpose();
  Eigen::AngleAxisd const aa(rel);
  EXPECT_NEAR(aa.angle(), M_PI / 2, 1e-9);
  EXPECT_NEAR(std::abs(aa.axis().dot(Ld)), 1, 1e-9);
  // The shortest arc leaves no twist when M is a pure translation.
  Eigen::Matrix4d const shift = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero());
  EXPECT_TRUE(PdPanel::rotatedIsoMatrix(shift, a, b, 0).isApprox(shift, 1e-12));
  // Opposite directions still give a rotation (a half turn).
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  flip.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI, d.unitOrthogonal()).toRotationMatrix();
  Eigen::Matrix4d const back = PdPanel::rotatedIsoMatrix(flip, a, b, 0);
  EXPECT_NEAR((back.block<3, 3>(0, 0).determinant()), 1, 1e-9);
  EXPECT_LT((back.block<3, 3>(0, 0) * d + d).norm(), 1e-9);
}

TEST_F(PointDirectionPanelTest, SecondDirectionLocksTheSliderAndStoredPointsComeBack) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& pd = *driver.initPointDirection();
  pd.volumeTargetPoints = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 10)};
  pd.setShotTargetPoints(0, {Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(5, 1, 0)});
  MainWindowBase window;
  ImageView2D view;
  ViewGroup group;
  auto panel = std::make_unique<PdPanel>(nullptr, view, group, pd, window);
  EXPECT_TRUE(panel->slider()->isEnabled());
  EXPECT_EQ(panel->arrow(volumeImage(), "volSecondDirectionPoints"), nullptr);
  ASSERT_NE(panel->arrow(m_shots->get(0), "shotTargetPoints"), nullptr);
  EXPECT_EQ(panel->arrow(m_shots->get(0), "shotTargetPoints")->object()->points(), pd.shotTargetPoints(0));
  EXPECT_FALSE(panel->arrow(m_shots->get(0), "shotTargetPoints")->visible()) << "hidden until the mode is selected";
  // Shown, the shot arrows follow the focused shot; the volume arrow shows throughout.
  m_shots->setFocus(0);
  panel->setAnnotationsVisible(true);
  EXPECT_TRUE(panel->arrow(m_shots->get(0), "shotTargetPoints")->visible());
  EXPECT_FALSE(panel->arrow(m_shots->get(1), "shotTargetPoints")->visible());
  m_shots->setFocus(1);
  EXPECT_FALSE(panel->arrow(m_shots->get(0), "shotTargetPoints")->visible());
  EXPECT_TRUE(panel->arrow(m_shots->get(1), "shotTargetPoints")->visible());
  EXPECT_TRUE(panel->arrow(volumeImage(), "volTargetPoints")->visible());
  panel->addSecondButton()->click();
  EXPECT_FALSE(panel->slider()->isEnabled());
  PdPanel::ArrowObject* second = panel->arrow(volumeImage(), "volSecondDirectionPoints");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->object()->color(), Eigen::Vector3d(1, 0, 0));
  arrowManip(second).click(Eigen::Vector3d(0, 0, 0));
  arrowManip(second).click(Eigen::Vector3d(4, 0, 0));
  EXPECT_EQ(pd.secondDirectionPoints.size(), 2u);
  panel->unsetSecondButton()->click();
  EXPECT_TRUE(pd.secondDirectionPoints.empty());
  EXPECT_TRUE(panel->slider()->isEnabled());
  panel->unsetVolumeButton()->click();
  EXPECT_TRUE(pd.volumeTargetPoints.empty());
  EXPECT_FALSE(panel->slider()->isEnabled());
  // The panel leaves its views empty and the stored points as they are.
  panel.reset();
  EXPECT_TRUE(view.glView()->objects().empty());
  EXPECT_TRUE(group.view3D()->glView()->objects().empty());
  EXPECT_EQ(pd.shotTargetPoints(0).size(), 2u);
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
