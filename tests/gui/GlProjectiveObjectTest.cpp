#include <gtest/gtest.h>

#include <stdexcept>

#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "geometry/DetectorProjection.h"
#include "gui/GlProjectiveObject.h"
#include "gui/GuiFixtures.h"
#include "support/GlContext.h"

namespace Tessarin::CT {
namespace {

class CountingObject : public GlObject {
public:
  void draw(GlView const&) override { ++draws; }
  std::string typeName() const override { return "Counting"; }
  int draws = 0;
};

class ThrowingMesh : public GlMesh {
public:
  void draw(GlView const&) override {
    seenDrawIn2D = drawIn2D();
    seenMode = renderMode();
    throw std::runtime_error("draw failed");
  }
  bool seenDrawIn2D = false;
  int seenMode = -1;
};

TEST(GlProjectiveObject, StripsOfTheViewport) {
  struct Case {
    int width;
    std::size_t strips;
    int lastWidth;
  } const cases[] = {{105, 11, 5}, {100, 10, 10}, {7, 7, 1}, {1, 1, 1}, {19, 19, 1}, {20, 10, 2}};
  for (auto const& c : cases) {
    auto s = GlProjectiveObject::strips(c.width);
    ASSERT_EQ(s.size(), c.strips) << c.width;
    EXPECT_EQ(s.back().second, c.lastWidth) << c.width;
    int covered = 0;
    for (auto [x, w] : s) {
      EXPECT_EQ(x, covered);
      covered += w;
    }
    EXPECT_EQ(covered, c.width);
  }
}

TEST(GlProjectiveObject, StoredMatrixScalesToMillimetresFromTheCentre) {
  CountingObject o;
  ImageDescriptor d(PixelType::Float, 40, 20);
  d.setSpacing(Eigen::Vector3d(0.5, 2, 1), true);
  Eigen::Matrix4d m = Eigen::Matrix4d::Random();
  GlProjectiveObject p(o, d, m);
  Eigen::Matrix4d expected = Eigen::Vector4d(10, 20, 0.5, 1).asDiagonal() * m;
  EXPECT_TRUE(p.storedMatrix().isApprox(expected));
  EXPECT_EQ(p.which(), -1);
  EXPECT_TRUE(p.bounds().isEmpty());
}

TEST(GlProjectiveAnnotation, SettersReachTheWrappedAnnotation) {
  GlPoint point;
  GlProjectiveAnnotation wrapper(point, ImageDescriptor(PixelType::Float, 4, 4), Eigen::Matrix4d::Identity());
  wrapper.setColor(Eigen::Vector3d(1, 0, 0));
  wrapper.setLineWidth(3);
  wrapper.setName("marker");
  EXPECT_EQ(point.color(), Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(wrapper.color(), Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(point.lineWidth(), 3);
  EXPECT_EQ(point.name(), "marker");
  EXPECT_EQ(wrapper.typeName(), "GlProjectiveAnnotation");
}

class ProjectiveDrawTest : public Test::GlTest {};

TEST_F(ProjectiveDrawTest, OnlyTwoDimensionalViewsDrawAndSwitchesAreRestored) {
  auto set = GuiTest::projections(3);
  CountingObject object;
  GlProjectiveObject p(object, *set);
  GlVolumeView volume(32, 32);
  volume.addObject(&p);
  volume.render();
  EXPECT_EQ(object.draws, 0) << "a 3-D view is left alone";
  GlSliceView slice(32, 32);
  slice.addObject(&p);
  slice.render();
  EXPECT_EQ(object.draws, 1);
  EXPECT_FALSE(object.m_foreignProjection);

  ThrowingMesh mesh;
  mesh.setRenderMode(1);
  GlProjectiveObject q(mesh, *set);
  EXPECT_THROW(q.draw(slice), std::runtime_error);
  EXPECT_TRUE(mesh.seenDrawIn2D);
  EXPECT_EQ(mesh.seenMode, 4);
  EXPECT_FALSE(mesh.drawIn2D()) << "restored although drawing failed";
  EXPECT_EQ(mesh.renderMode(), 1);
  EXPECT_FALSE(mesh.m_foreignProjection);
}

/// Centre of the pixels of the view image that are mostly red.
Eigen::Vector2d redCentroid(GlView const& view) {
  auto const& img = view.image();
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < view.height(); ++y)
    for (int x = 0; x < view.width(); ++x) {
      unsigned char const* p = &img[(static_cast<std::size_t>(y) * view.width() + x) * 4];
      if (p[0] > 200 && p[1] < 60 && p[2] < 60) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  return n > 0 ? Eigen::Vector2d(sx / n, sy / n) : Eigen::Vector2d(-1, -1);
}

TEST_F(ProjectiveDrawTest, WorldPointLandsWhereTheGeometryProjectsIt) {
  // Frames of 64 x 48 pixels in a view of the same size: view pixels are image pixels.
  auto set = GuiTest::projections(8, 64, 48, 160, 120);
  set->components().get<ConeBeamMetadata>()->geometry().detShearX = 12;  // off-centre principal point
  GlSliceView view(64, 48);
  view.slice().setData({{set.get(), &set->components().getOrCreate<DisplayOptions2d>()}});
  GlPoint point;
  point.setColor(Eigen::Vector3d(1, 0, 0));
  point.setPointSize(3);
  GlProjectiveObject projective(point, *set);
  view.addObject(&projective);
  Eigen::Vector3d const worlds[] = {{0, 0, 0}, {30, -20, 15}, {-20, 10, -15}};
  for (int frame : {0, 3}) {
    Selection s = set->selection();
    s.setFocus(frame);
    set->setSelection(s);
    for (auto const& w : worlds) {
      point.setPoint(w);
      view.render();
      auto expected = Utils::project(*set, frame, {w}, Utils::PixelCoordinates);
      ASSERT_EQ(expected.size(), 1u);
      ASSERT_TRUE(expected[0].x() > 2 && expected[0].x() < 61 && expected[0].y() > 2 && expected[0].y() < 45)
          << "the test point must project inside the view";
      Eigen::Vector2d got = redCentroid(view);
      EXPECT_NEAR(got.x(), expected[0].x(), 1.0) << "frame " << frame << " point " << w.transpose();
      EXPECT_NEAR(got.y(), expected[0].y(), 1.0) << "frame " << frame << " point " << w.transpose();
    }
  }
}

// Legacy fan beam: each viewport row is drawn on its own (each with its row's source), and a point lands where
// the fan-beam geometry projects it.
class RowRecorder : public GlObject {
public:
  void draw(GlView const& view) override { heights.push_back(view.viewState().viewport().height); }
  std::string typeName() const override { return "RowRecorder"; }
  std::vector<int> heights;
};

TEST_F(ProjectiveDrawTest, FanBeamDrawsEveryViewportRowOnItsOwn) {
  auto set = GuiTest::projections(8, 64, 48, 160, 120);
  set->components().get<ConeBeamMetadata>()->geometry().useFanBeam = true;
  GlSliceView view(64, 48);
  view.slice().setData({{set.get(), &set->components().getOrCreate<DisplayOptions2d>()}});
  RowRecorder rows;
  GlProjectiveObject p(rows, *set);
  view.addObject(&p);
  view.render();
  EXPECT_EQ(rows.heights, std::vector<int>(48, 1));
  view.removeObject(&p);

  GlPoint point;
  point.setColor(Eigen::Vector3d(1, 0, 0));
  point.setPointSize(3);
  GlProjectiveObject projective(point, *set);
  view.addObject(&projective);
  for (Eigen::Vector3d const& w : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, -20, 15), Eigen::Vector3d(-20, 10, -25)}) {
    point.setPoint(w);
    view.render();
    auto expected = Utils::project(*set, 0, {w}, Utils::PixelCoordinates);
    ASSERT_EQ(expected.size(), 1u);
    Eigen::Vector2d const got = redCentroid(view);
    EXPECT_NEAR(got.x(), expected[0].x(), 1.5) << w.transpose();
    EXPECT_NEAR(got.y(), expected[0].y(), 1.5) << w.transpose();
  }
}

}  // namespace
}  // namespace Tessarin::CT
