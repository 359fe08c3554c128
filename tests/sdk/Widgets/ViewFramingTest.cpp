// What a view frames and how a user moves it: the MPR views fit the volume (not hidden or far objects), the
// wheel with Ctrl zooms about the pointer, a middle or right drag pans, R gives the fitted camera back, and the
// MPR pictures lie in radiological orientation whatever the volume's pose. Pictures are judged without their
// overlay texts (grabView), drawn on llvmpipe.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Widgets/Views.h"
#include "sdk/Widgets/QtTestApp.h"
#include "support/GlContext.h"

namespace Tessarin {
namespace ViewFramingTestFile {

/// A volume of `value` everywhere, voxels of `spacing` mm, drawn white (window 0..1).
std::unique_ptr<SharedImageSet> volume(Eigen::Vector3i n, double spacing, float (*value)(int x, int y, int z),
                                       Eigen::Matrix4d const& pose = Eigen::Matrix4d::Identity()) {
  auto mem = TypedImage<float>::create(n, 1);
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) mem->pointer()[(std::size_t(z) * n[1] + y) * n[0] + x] = value(x, y, z);
  auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  image->setMatrixToWorld(pose);
  auto set = std::make_unique<SharedImageSet>();
  set->add(image);
  DisplayOptions2d& o = set->components().getOrCreate<DisplayOptions2d>();
  o.p_window.setValue(1);
  o.p_level.setValue(0.5);
  return set;
}

/// The bounding box of the bright pixels (red above 200), empty when there are none.
QRect bright(QImage const& image) {
  int x0 = image.width(), y0 = image.height(), x1 = -1, y1 = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).red() > 200) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

void ctrlWheel(QWidget* w, QPoint at, int notches) {
  QWheelEvent e(QPointF(at), w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                Qt::ControlModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

void drag(QWidget* w, Qt::MouseButton button, QPoint from, QPoint to) {
  QMouseEvent press(QEvent::MouseButtonPress, from, button, button, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, button, Qt::NoModifier);
  QApplication::sendEvent(w, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

void key(QWidget* w, int k) {
  QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

float one(int, int, int) { return 1.f; }

// A reconstruction's hidden outer region (four times its size) and the scan's far source do not shrink the
// volume: it fills most of each MPR view's shorter side.
TEST(ViewFraming, MprViewsFitTheVolumeNotHiddenOrFarObjects) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(900, 500);
  display.show();
  auto vol = volume({32, 32, 24}, 8, &one);  // 256 x 256 x 192 mm around (124, 124, 92)
  display.showData(vol.get());
  ViewGroup* g = display.viewGroup(0);
  GlBox outer;
  outer.setCenter(Eigen::Vector3d(124, 124, 92));
  outer.setSize(Eigen::Vector3d::Constant(1024));
  outer.updateMesh();
  outer.setVisible(false);
  GlPoint source(Eigen::Vector3d(124, -1000, 92));
  source.setColor(Eigen::Vector3d(0, 1, 0));  // not counted as the volume's pixels
  g->addObject(&outer);
  g->addObject(&source);
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    MprView* v = g->viewMPR(axis);
    QImage const picture = v->grabView();
    QRect const box = bright(picture);
    ASSERT_FALSE(box.isEmpty());
    // The volume's longer side across the screen fits the shorter side of the view.
    int const shorter = std::min(picture.width(), picture.height());
    EXPECT_GE(std::max(box.width(), box.height()), 0.8 * shorter) << box.width() << "x" << box.height() << " in "
                                                                  << picture.width() << "x" << picture.height();
  }
  g->removeObject(&outer);
  g->removeObject(&source);
}

// Ctrl+wheel zooms about the pointer (the point under it stays), middle and right drags pan by the pointer's
// way, R gives back the fitted picture; plain wheel still steps slices.
TEST(ViewFraming, AnExtraViewTakesAQuarterRowAcrossBelowTheDataViews) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(1200, 800);
  display.show();
  auto vol = volume({16, 16, 16}, 4, &one);
  display.showData(vol.get());
  QWidget plot;
  display.addView(&plot);
  QCoreApplication::processEvents();
  ViewGroup* g = display.viewGroup(0);
  ASSERT_NE(g, nullptr);
  // A cost plot once took half the height, leaving the images as thumbnails above it.
  EXPECT_GE(g->height(), 2.5 * plot.height()) << g->height() << " over " << plot.height();
  EXPECT_GE(plot.width(), 0.9 * display.width()) << "a single extra view spans the row";
  display.removeView(&plot);
}

// Extra views hidden until they have something to show (a calibration's plots before its run) leave the
// data views the whole height, and three of them shown leave the view group its width: they share their own
// row. (In the data views' grid their columns took the group's width; hidden, they kept a quarter of the
// height empty.)
TEST(ViewFraming, ExtraViewsTakeNoWidthFromTheDataViewsAndNoHeightWhileHidden) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(1000, 800);
  display.show();
  auto vol = volume({16, 16, 16}, 4, &one);
  display.showData(vol.get());
  QCoreApplication::processEvents();
  ViewGroup* g = display.viewGroup(0);
  ASSERT_NE(g, nullptr);
  int const width = g->width();
  QWidget plots[3];
  for (QWidget& p : plots) {
    display.addView(&p);
    p.hide();
  }
  QCoreApplication::processEvents();
  EXPECT_GE(g->height(), display.height() - 4) << "hidden views keep a row";
  for (QWidget& p : plots) p.show();
  QCoreApplication::processEvents();
  EXPECT_GE(g->width(), width - 1) << "the plots took the group's width";
  EXPECT_GE(g->height(), 2.5 * plots[0].height());
  for (QWidget& p : plots) EXPECT_NEAR(p.width(), (display.width() - 4) / 3, 2);
  for (QWidget& p : plots) p.hide();
  QCoreApplication::processEvents();
  EXPECT_GE(g->height(), display.height() - 4) << "hidden again";
  for (QWidget& p : plots) display.removeView(&p);
}

TEST(ViewFraming, CtrlWheelZoomsDragsPanAndRResets) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(900, 500);
  display.show();
  auto vol = volume({32, 32, 32}, 4, &one);
  display.showData(vol.get());
  MprView* v = display.viewGroup(0)->viewMPR(2);
  QImage const fitted = v->grabView();
  QRect const before = bright(fitted);
  ASSERT_FALSE(before.isEmpty());
  int const slice = v->slice();

  // Out by two notches about the centre: the picture shrinks by 1.2^2 and stays centred.
  QPoint const centre(v->width() / 2, v->height() / 2);
  ctrlWheel(v, centre, -2);
  EXPECT_EQ(v->slice(), slice) << "Ctrl+wheel zooms, it does not browse";
  QRect const out = bright(v->grabView());
  EXPECT_NEAR(out.width(), before.width() / 1.44, 3);
  EXPECT_NEAR(out.center().x(), before.center().x(), 2);
  EXPECT_NEAR(out.center().y(), before.center().y(), 2);

  // In by one notch about the top-left corner of the volume: that corner stays where it is.
  ctrlWheel(v, out.topLeft(), 1);
  QRect const in = bright(v->grabView());
  EXPECT_NEAR(in.left(), out.left(), 2);
  EXPECT_NEAR(in.top(), out.top(), 2);
  EXPECT_NEAR(in.width(), out.width() * 1.2, 3);

  // Pan with the right button, then with the middle one: the picture follows the pointer.
  drag(v, Qt::RightButton, QPoint(100, 100), QPoint(130, 120));
  QRect const panned = bright(v->grabView());
  EXPECT_NEAR(panned.left() - in.left(), 30, 2);
  EXPECT_NEAR(panned.top() - in.top(), 20, 2);
  drag(v, Qt::MiddleButton, QPoint(100, 100), QPoint(90, 95));
  QRect const again = bright(v->grabView());
  EXPECT_NEAR(again.left() - panned.left(), -10, 2);
  EXPECT_NEAR(again.top() - panned.top(), -5, 2);

  key(v, Qt::Key_R);
  EXPECT_EQ(v->grabView(), fitted);

  // The 2-D view moves the same way.
  auto frames = std::make_unique<SharedImageSet>();
  auto mem = TypedImage<float>::create(Eigen::Vector3i(40, 30, 1), 1);
  std::fill_n(mem->pointer(), 40 * 30, 1.f);
  frames->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  frames->components().getOrCreate<DisplayOptions2d>().p_window.setValue(1);
  frames->components().getOrCreate<DisplayOptions2d>().p_level.setValue(0.5);
  display.showData(frames.get());
  ImageView2D* v2 = display.view2D(0);
  QRect const frame = bright(v2->grabView());
  ASSERT_FALSE(frame.isEmpty());
  ctrlWheel(v2, QPoint(v2->width() / 2, v2->height() / 2), -1);
  drag(v2, Qt::RightButton, QPoint(50, 50), QPoint(60, 50));
  QRect const moved = bright(v2->grabView());
  EXPECT_NEAR(moved.width(), frame.width() / 1.2, 3);
  EXPECT_NEAR(moved.center().x() - frame.center().x(), 10, 2);
  key(v2, Qt::Key_R);
  EXPECT_EQ(bright(v2->grabView()), frame);
  display.hideData(frames.get());
}

// A bright block at the patient's left, anterior and superior corner shows there in each view: the axial view
// with anterior up and the left on the right, the coronal with superior up and the left on the right, the
// sagittal with anterior on the left and superior up. The same block in a volume turned by 90 degrees about
// the feet-head axis (its voxel axes no longer the world's) shows at the same places.
TEST(ViewFraming, MprViewsAreRadiologicalWhateverTheVolumesPose) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  // LPS: left is +x, anterior -y, superior +z. Voxels of 1 mm, 20 x 20 x 20, centred on the origin.
  Eigen::Matrix4d centred = Eigen::Matrix4d::Identity();
  centred.block<3, 1>(0, 3) = Eigen::Vector3d::Constant(-9.5);
  // Turned: voxel x runs along world +y, voxel y along world -x.
  Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
  turn.block<3, 3>(0, 0) << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  Eigen::Matrix4d const turned = turn * centred;
  auto plain = volume({20, 20, 20}, 1, [](int x, int y, int z) { return float(x >= 14 && y < 6 && z >= 14); }, centred);
  // World (x, y) of voxel (i, j) of the turned volume is (9.5 - j, i - 9.5): left and anterior is j < 6, i < 6.
  auto rotated = volume({20, 20, 20}, 1, [](int x, int y, int z) { return float(y < 6 && x < 6 && z >= 14); }, turned);
  for (SharedImageSet* set : {plain.get(), rotated.get()}) {
    SCOPED_TRACE(set == plain.get() ? "plain" : "turned");
    DisplayWidgetMulti display;
    display.resize(900, 500);
    display.show();
    display.showData(set);
    ViewGroup* g = display.viewGroup(0);
    struct Expected {
      int axis;
      bool right, top;
    } const cases[] = {{2, true, true}, {1, true, true}, {0, false, true}};
    for (Expected const& c : cases) {
      SCOPED_TRACE(c.axis);
      MprView* v = g->viewMPR(c.axis);
      // Through the block: the slice at world +7 mm along the view's axis.
      v->setSlice(c.axis == 1 ? 3 : 16);  // coronal slices run posterior-wards: anterior is low
      QImage const picture = v->grabView();
      QRect const block = bright(picture);
      ASSERT_FALSE(block.isEmpty());
      EXPECT_EQ(block.center().x() > picture.width() / 2, c.right) << block.center().x();
      EXPECT_EQ(block.center().y() < picture.height() / 2, c.top) << block.center().y();
    }
  }
}

}  // namespace ViewFramingTestFile
}  // namespace Tessarin
