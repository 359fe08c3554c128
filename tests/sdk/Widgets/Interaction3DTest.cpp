/*
 * Checks four things with real objects instead of mocks: the camera matrix a 3D interaction leaves
 * in its view, how mouse drags turn into rotation and movement, how tensors become plot curves,
 * and where default settings are stored. In the interaction tests an Interaction3D works on an
 * InteractiveView around a small GlView, and results are read from the interaction or from the
 * view's matrix. The plot and settings tests share no state with them.
 */
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSettings>
#include <QTemporaryDir>

#include <cmath>

#include "GL/Camera.h"
#include "GL/GlView.h"
#include "Lib/Tensor.h"
#include "Widgets/Interaction3D.h"
#include "Widgets/PlotView.h"
#include "Widgets/QtHelpers.h"
#include "sdk/Widgets/QtTestApp.h"

namespace Tessarin {
namespace {

TEST(Interaction3DTest, RotatedAndMovedCameraSitsWhereTheClosedFormPutsIt) {
  Tessarin::Test::qtApp();
  InteractiveView view(std::make_unique<GlView>(32, 32));
  Interaction3D i3d(&view);
  i3d.reset(false);
  i3d.setRotation(-50, 0, 0);
  i3d.setTranslation(0, 0, -4500);
  // V = T * Rx(-50): the eye is at Rx(50) (0, 0, 4500) and looks at the origin.
  double const a = 50 * M_PI / 180;
  // The camera is rebuilt from the view's own matrix, not from the interaction, so this also
  // proves that the two setters reached the view.
  Camera cam = Camera::fromGlViewMatrix(view.glView()->matrix());
  // With sin 50° = 0.766 and cos 50° = 0.643 the eye is expected near (0, -3447, 2893).
  EXPECT_TRUE(cam.position().isApprox(Eigen::Vector3d(0, -4500 * std::sin(a), 4500 * std::cos(a)), 1e-9));
  EXPECT_TRUE(cam.lookVector().isApprox(-cam.position().normalized(), 1e-12));
  // The pose must be the inverse of the view matrix, so their product is the identity.
  EXPECT_TRUE((i3d.pose() * i3d.viewMatrix()).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  i3d.reset(true);
  EXPECT_TRUE(view.glView()->matrix().isApprox(Eigen::Matrix4d::Identity()));
}

TEST(Interaction3DTest, LeftDragRotatesBySensitivityPerPixelAndRightDragMoves) {
  Tessarin::Test::qtApp();
  InteractiveView view(std::make_unique<GlView>(32, 32));
  Interaction3D i3d(view);
  i3d.setSensitivity(0.4, 0.1, 1.0);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // A move event has no button of its own; the button held down is in the second button argument,
  // and that is the one a drag has to look at.
  QMouseEvent move(QEvent::MouseMove, QPointF(20, 15), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 15), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  EXPECT_TRUE(i3d.sceneEvent(&press));
  EXPECT_TRUE(i3d.sceneEvent(&move));
  EXPECT_TRUE(i3d.sceneEvent(&release));
  // The drag goes 10 pixels right and 5 down. At 0.4 per pixel the 5 down become 2.0 about x and
  // the 10 right become 4.0 about y.
  EXPECT_TRUE(i3d.rotation().isApprox(Eigen::Vector3d(2.0, 4.0, 0.0)));
  QMouseEvent stray(QEvent::MouseMove, QPointF(30, 30), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  EXPECT_FALSE(i3d.sceneEvent(&stray)) << "moves without a pressed button are left to others";
  QMouseEvent rpress(QEvent::MouseButtonPress, QPointF(0, 0), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QMouseEvent rmove(QEvent::MouseMove, QPointF(10, 0), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
  i3d.sceneEvent(&rpress);
  i3d.sceneEvent(&rmove);
  // Only the direction of the movement is checked here. The unchanged rotation on the next line
  // shows that a right drag does not turn the scene as well.
  EXPECT_GT(i3d.translation().x(), 0);
  EXPECT_TRUE(i3d.rotation().isApprox(Eigen::Vector3d(2.0, 4.0, 0.0)));
}

TEST(PlotViewTest, TensorCurvesPairValuesUpToTheShorterTensorAndClearEmpties) {
  Tensor<1> x(3), y(4);
  {
    // Both accesses end with this block, before the plot reads the tensors.
    Tensor<1>::Access ax(x), ay(y);
    for (int i = 0; i < 3; ++i) ax.data()[i] = 10.0 * i;
    for (int i = 0; i < 4; ++i) ay.data()[i] = i * i;
  }
  GlPlotView plot;
  plot.setTitle("Similarity profile");
  int const xy = plot.addPlot2d(x, y, "r-", false, true);
  int const values = plot.addPlot2d(y, "b-", false, true);
  // Three x values meet four y values, so the fourth y, 9, has no partner and is dropped. The last
  // point pairs x = 20 with y = 4.
  ASSERT_EQ(plot.curve(xy)->points.size(), 3u);
  EXPECT_EQ(plot.curve(xy)->points[2], Eigen::Vector2d(20, 4));
  ASSERT_EQ(plot.curve(values)->points.size(), 4u);
  // Without an x tensor the index serves as x, so the last value gives (3, 9).
  EXPECT_EQ(plot.curve(values)->points[3], Eigen::Vector2d(3, 9));
  Tensor<1> empty;
  // An empty tensor still gets a curve that can be looked up, only without points.
  EXPECT_TRUE(plot.curve(plot.addPlot2d(empty, "g-", false, true))->points.empty());
  plot.clear();
  EXPECT_TRUE(plot.curves().empty());
  EXPECT_EQ(plot.title(), "Similarity profile");
}

TEST(SettingsFolderTest, DefaultSettingsGoToTheChosenFolder) {
  Tessarin::Test::qtApp();
  QTemporaryDir dir;
  QString const file = QtHelpers::useSettingsFolder(dir.path());
  EXPECT_TRUE(file.startsWith(dir.path())) << file.toStdString();
  {
    // Leaving the block destroys the QSettings object, which writes its pending changes, before
    // the file is opened again by its path.
    QSettings s;
    s.setValue("group/key", 42);
  }
  QSettings reread(file, QSettings::IniFormat);
  EXPECT_EQ(reread.value("group/key").toInt(), 42);
}

}  // namespace
}  // namespace Tessarin
