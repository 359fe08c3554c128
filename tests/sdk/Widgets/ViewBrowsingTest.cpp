// Looking through data as a user does: the wheel and keys step the 2-D view's frames and the MPR views'
// slices, a left-button drag sets window and level, drawn on llvmpipe.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>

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
namespace {

std::unique_ptr<SharedImageSet> frames(int count, int w, int h, float (*value)(int f, int x, int y)) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < count; ++f) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) mem->pointer()[y * w + x] = value(f, x, y);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  return set;
}

std::unique_ptr<SharedImageSet> volume(int nx, int ny, int nz) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(nx, ny, nz), 1);
  // A different pattern on every slice of every axis: a bright block that moves with the slice index.
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        mem->pointer()[(z * ny + y) * nx + x] = float(x * 1 + y * 3 + z * 7) + ((x + y + z) % 7 == 0 ? 100.f : 0.f);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

void wheel(QWidget* w, int steps) {
  QWheelEvent e(QPointF(10, 10), w->mapToGlobal(QPoint(10, 10)), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

void key(QWidget* w, int k) {
  QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

void drag(QWidget* w, QPoint from, QPoint to) {
  QMouseEvent press(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

TEST(ViewBrowsing, TheWheelAndKeysStepFramesOfThe2DView) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(600, 300);
  // A bright column that moves with the frame: each frame looks different whatever its window.
  auto set = frames(5, 16, 12, [](int f, int x, int) { return float(x == 3 * f ? 10 : 0); });
  display.showData(set.get());
  ImageView2D* v = display.view2D(0);
  ASSERT_EQ(v->frame(), 0);
  int announced = 0;
  set->signalSelectionChanged.connect(nullptr, [&] { ++announced; });

  std::vector<QImage> pictures{v->grabView()};
  wheel(v, 1);
  EXPECT_EQ(set->focus(), 1);
  wheel(v, 1);
  EXPECT_EQ(set->focus(), 2);
  pictures.push_back(v->grabView());
  key(v, Qt::Key_End);
  EXPECT_EQ(set->focus(), 4);
  pictures.push_back(v->grabView());
  wheel(v, 1);  // past the last frame: stays
  EXPECT_EQ(set->focus(), 4);
  key(v, Qt::Key_Down);
  EXPECT_EQ(set->focus(), 3);
  key(v, Qt::Key_Home);
  EXPECT_EQ(set->focus(), 0);
  EXPECT_GE(announced, 4) << "controllers learn of each frame change through the set";
  EXPECT_NE(pictures[0], pictures[1]);
  EXPECT_NE(pictures[1], pictures[2]);
  EXPECT_NE(pictures[0], pictures[2]);
}

TEST(ViewBrowsing, ADragSetsWindowAndLevelFromTheFramesRange) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(600, 300);
  auto set = frames(2, 16, 12, [](int f, int x, int y) { return float(20 + x + y + f); });  // frame 0: 20..46
  display.showData(set.get());
  ImageView2D* v = display.view2D(0);
  v->grabView();
  DisplayOptions2d& o = set->components().getOrCreate<DisplayOptions2d>();
  ASSERT_FALSE(o.isWindowingInitialized());
  int const side = std::min(v->width(), v->height());
  // Right by a tenth of the view widens the window by a tenth; down by a fifth lowers the level by a fifth.
  drag(v, QPoint(20, 20), QPoint(20 + side / 10, 20 + side / 5));
  double const range = 26, centre = 33;
  EXPECT_NEAR(o.p_window.value(), range * (1 + (side / 10) / double(side)), 1e-9);
  EXPECT_NEAR(o.p_level.value(), centre - range * (side / 5) / double(side), 1e-9);
}

TEST(ViewBrowsing, MprViewsStepSlicesAndShowWhereThePatientIs) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(800, 600);
  display.show();
  auto vol = volume(16, 12, 8);
  display.showData(vol.get());
  ViewGroup* g = display.viewGroup(0);
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    MprView* v = g->viewMPR(axis);
    int const n = std::array<int, 3>{16, 12, 8}[std::size_t(axis)];
    ASSERT_EQ(v->sliceCount(), n);
    EXPECT_EQ(v->slice(), n / 2);
    QImage const middle = v->grabView();
    key(v, Qt::Key_Home);
    EXPECT_EQ(v->slice(), 0);
    QImage const first = v->grabView();
    wheel(v, 3);
    EXPECT_EQ(v->slice(), 3);
    QImage const third = v->grabView();
    key(v, Qt::Key_End);
    EXPECT_EQ(v->slice(), n - 1);
    wheel(v, -1);
    EXPECT_EQ(v->slice(), n - 2);
    EXPECT_NE(first, third);
    EXPECT_NE(first, middle);
    EXPECT_NE(third, middle);
    // The patient directions at the edges of the picture the user sees, in their own colour.
    QImage const seen = v->picture();
    auto lettered = [&](QRect r) {
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
          if (seen.pixelColor(x, y) == QColor(120, 220, 255)) return true;
      return false;
    };
    int const w = seen.width(), h = seen.height();
    EXPECT_TRUE(lettered(QRect(w - 16, h / 2 - 10, 14, 20))) << "right edge";
    EXPECT_TRUE(lettered(QRect(2, h / 2 - 10, 14, 20))) << "left edge";
    EXPECT_TRUE(lettered(QRect(w / 2 - 10, 2, 20, 16))) << "top edge";
    EXPECT_FALSE(lettered(QRect(w / 4, h / 4, w / 2, h / 2))) << "the middle is the image's";
  }
  // A window dragged in one MPR view is the volume's: the other two draw with it.
  drag(g->viewMPR(2), QPoint(30, 30), QPoint(60, 30));
  EXPECT_TRUE(vol->components().getOrCreate<DisplayOptions2d>().isWindowingInitialized());
}

// A volume whose beads only the axial middle slice crosses: the three tiles draw it with one window, the
// volume's range, so the sagittal and coronal tiles (nothing but background) are not windowed to their own
// flat slice ("W 1 L -1024", black beside the tile that shows the beads). A uniform volume keeps no window.
TEST(ViewBrowsing, MprTilesShareTheWindowOfTheVolumesRange) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(800, 600);
  display.show();
  auto mem = TypedImage<std::uint16_t>::create(Eigen::Vector3i(16, 12, 8), 1);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = 0;
  // A bead of 4049 at x 1..2, y 1..2, z 3..4: off the middle slices 8 (x) and 6 (y), on the middle slice 4 (z).
  for (int z = 3; z <= 4; ++z)
    for (int y = 1; y <= 2; ++y)
      for (int x = 1; x <= 2; ++x) mem->pointer()[(z * 12 + y) * 16 + x] = 4049;
  mem->setShift(1024.0);  // stored 0 is -1024, as the simulated phantom's background
  auto vol = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  display.showData(vol.get());
  ViewGroup* g = display.viewGroup(0);
  std::vector<QImage> pictures;
  for (int axis = 0; axis < 3; ++axis) pictures.push_back(g->viewMPR(axis)->grabView());
  DisplayOptions2d const& o = vol->components().getOrCreate<DisplayOptions2d>();
  ASSERT_TRUE(o.isWindowingInitialized()) << "each tile windows its own slice";
  EXPECT_DOUBLE_EQ(o.p_window.value(), 4049);
  EXPECT_DOUBLE_EQ(o.p_level.value(), 4049 / 2.0);
  // The background reads as the bottom of the window in every tile: the same dark pixel in the middle of the
  // sagittal and coronal tiles as in the corner of the axial one, away from the bead.
  QColor const axialBackground = pictures[2].pixelColor(pictures[2].width() * 3 / 4, pictures[2].height() / 2);
  for (int axis = 0; axis < 2; ++axis)
    EXPECT_EQ(pictures[std::size_t(axis)].pixelColor(pictures[std::size_t(axis)].width() / 2,
                                                     pictures[std::size_t(axis)].height() / 2),
              axialBackground)
        << axis;
  EXPECT_LT(axialBackground.valueF(), 0.1);

  auto flat = volume(6, 6, 6);
  for (std::size_t i = 0; i < flat->mem(0)->elementCount(); ++i)
    static_cast<TypedImage<float>*>(flat->mem(0))->pointer()[i] = 5.f;
  display.hideData(vol.get());
  display.showData(flat.get());
  for (int axis = 0; axis < 3; ++axis) g->viewMPR(axis)->grabView();
  EXPECT_FALSE(flat->components().getOrCreate<DisplayOptions2d>().isWindowingInitialized())
      << "a uniform volume (a reconstruction not computed yet) is left to get its window later";
}

// With two frame sets in the view the one drawn on top is browsed and windowed: frames 1 and 46 of it give
// different pictures, the counter counts its frames, and a drag changes the picture, not only the readout.
TEST(ViewBrowsing, TwoFrameSetsBrowseAndWindowTheOneOnTop) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(600, 300);
  auto below = frames(10, 16, 12, [](int, int x, int y) { return float(x + y); });
  // The column moves with the frame and the level rises with it: every frame of 48 looks different.
  auto top = frames(48, 16, 12, [](int f, int x, int) { return float(x == f % 16 ? 10 + f : f * 0.1); });
  ImageView2D* v = display.view2D(0);
  v->setVisibleData({below.get(), top.get()});
  ASSERT_EQ(v->browsedSet(), top.get());
  QImage const first = v->grabView();
  key(v, Qt::Key_End);
  EXPECT_EQ(top->focus(), 47);
  EXPECT_EQ(below->focus(), 0) << "the set underneath is not browsed";
  key(v, Qt::Key_Home);
  wheel(v, 45);
  EXPECT_EQ(top->focus(), 45);
  EXPECT_TRUE(v->overlayText().startsWith("Frame 46/48")) << v->overlayText().toStdString();
  QImage const frame46 = v->grabView();
  EXPECT_NE(first, frame46);

  QString const readout = v->overlayText();
  drag(v, QPoint(20, 20), QPoint(80, 60));
  EXPECT_TRUE(top->components().getOrCreate<DisplayOptions2d>().isWindowingInitialized());
  EXPECT_FALSE(below->components().getOrCreate<DisplayOptions2d>().isWindowingInitialized());
  EXPECT_NE(v->overlayText(), readout);
  EXPECT_NE(v->grabView(), frame46) << "the drag changed the readout but not the picture";
}

// Integer frames with a rescale (stored s stands for s / scale - shift) read window and level in values.
TEST(ViewBrowsing, WindowAndLevelReadInTheValuesOfARescaledSet) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::Test::qtApp();
  DisplayWidgetMulti display;
  display.resize(600, 300);
  auto mem = TypedImage<std::uint16_t>::create(Eigen::Vector3i(8, 6, 1), 1);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = std::uint16_t(15000 + 100 * i);
  // A DICOM rescale of slope 0.001 and intercept -5: value = stored * 0.001 - 5.
  mem->setShift(5.0);
  mem->setScale(1000.0);
  auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  ImageView2D* v = display.view2D(0);
  v->setVisibleData({set.get()});
  auto& o = set->components().getOrCreate<DisplayOptions2d>();
  o.p_window.setValue(16000);
  o.p_level.setValue(20000);
  QString const expected = QString("W %1 L %2").arg(16000 * 0.001, 0, 'g', 4).arg(20000 * 0.001 - 5, 0, 'g', 4);
  EXPECT_TRUE(v->overlayText().contains(expected)) << v->overlayText().toStdString() << " / " << expected.toStdString();
}

}  // namespace
}  // namespace Tessarin
