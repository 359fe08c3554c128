/*
 * Checks that an object placed in world coordinates, when wrapped and drawn over a projection
 * image, appears where the set's geometry projects it. Recording objects put inside the wrapper
 * reveal how often it draws, with which switches and into which viewports. A red point shows where
 * a position lands: redCentroid finds it in the rendered pixels, and the result is compared with
 * Utils::project. The wrapper takes the frame from the focus of the set's selection, so a test
 * that changes frame moves the focus before it renders and passes the same index to
 * Utils::project. A flat detector is drawn in one pass, a fan beam row by row and a cylindrical
 * detector in vertical strips.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Core/Log.h"
#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/PointCloud.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryGenerator.h"
#include "gui/GlProjectiveObject.h"
#include "gui/GuiFixtures.h"
#include "gui/GuiRegistration.h"
#include "plugin/Registration.h"
#include "support/GlContext.h"

namespace Tessarin::CT {
namespace {

// Draws nothing and counts the calls, so a test can tell whether and how often the wrapper passed
// a draw on. It is not an annotation, which the factory test relies on as well.
class CountingObject : public GlObject {
public:
  void draw(GlView const&) override { ++draws; }
  std::string typeName() const override { return "Counting"; }
  int draws = 0;
};

// Notes the two switches as they stand during the draw and then throws, so that a test can compare
// them with their values afterwards on the failure path. The initial values false and -1 differ
// from the expected true and 4, so a draw that never happened is noticed too.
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

// A strip is floor(width / 10) pixels wide but at least 1, and the last one takes the remainder.
// Width 105 gives ten strips of 10 and one of 5, width 20 gives ten of 2, and width 19 gives
// nineteen of 1 because floor(19 / 10) is 1. For width 7 the quotient is 0, so the minimum of 1
// applies.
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
    // Each strip must start where the previous one ended, which rules out gaps and overlaps; the
    // sum after the loop then shows that the right edge is reached exactly.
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
  // The factors are half the image's extent in millimetres along each axis, which takes -1..1 to
  // millimetres from the centre: 40 * 0.5 / 2 = 10, 20 * 2 / 2 = 20, and 1 * 1 / 2 = 0.5 for the
  // single slice.
  Eigen::Matrix4d expected = Eigen::Vector4d(10, 20, 0.5, 1).asDiagonal() * m;
  EXPECT_TRUE(p.storedMatrix().isApprox(expected));
  EXPECT_EQ(p.which(), -1);
  EXPECT_TRUE(p.bounds().isEmpty());
}

// The wrapper's setters must change the annotation itself, so the values are read back from the
// point and not just from the wrapper.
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
  // Mode 1 differs from the mode 4 used during the draw, so a missing restore would show.
  mesh.setRenderMode(1);
  GlProjectiveObject q(mesh, *set);
  // Calls draw directly instead of rendering the view, so the exception passes from the mesh
  // through the wrapper straight to this check.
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
      // Four bytes per pixel, row by row: in a view 64 wide, x = 5, y = 2 starts at (2 * 64 + 5) *
      // 4 = 532.
      unsigned char const* p = &img[(static_cast<std::size_t>(y) * view.width() + x) * 4];
      // Grey or white pixels cannot pass, since equal channels are never both above 200 and below
      // 60.
      if (p[0] > 200 && p[1] < 60 && p[2] < 60) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  // Without a red pixel the result is (-1, -1), a position outside the image, which also avoids
  // dividing by zero.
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
    // The wrapper was built once, before the loop, so it has to pick up the new frame from the
    // selection at draw time.
    Selection s = set->selection();
    s.setFocus(frame);
    set->setSelection(s);
    for (auto const& w : worlds) {
      // The wrapper refers to the point and does not hold its own copy, so moving the point is
      // enough for the next render.
      point.setPoint(w);
      view.render();
      auto expected = Utils::project(*set, frame, {w}, Utils::PixelCoordinates);
      ASSERT_EQ(expected.size(), 1u);
      // A 3-pixel marker reaches about one pixel to each side of its centre. The margin keeps it
      // whole, because a marker cut off at the border would shift its centroid.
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
  // One draw per row of the 48-pixel view, each into a viewport one pixel high.
  EXPECT_EQ(rows.heights, std::vector<int>(48, 1));
  // The recorder leaves the view, so the renders below draw only the point.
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

/// GuiTest::projections in generator form with a cylindrical detector of radius `radius` about its axis.
std::unique_ptr<SharedImageSet> cylindricalSet(int frames, int w, int h, float radius) {
  // Registers the generators only if the factory lacks this one, so the helper can be called
  // repeatedly and in any test order.
  if (!geometryGeneratorFactory().hasType("SnapshotGenerator")) Registration::registerGeometryGenerators();
  auto set = GuiTest::projections(frames, w, h, 160, 120);
  auto& props = Utils::createCurvedDetectorDataComponent(*set);
  props.curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
  // One radius per frame: 2 frames at 700 give {700, 700}.
  props.radii.setValue(std::optional<std::vector<float>>(std::vector<float>(std::size_t(frames), radius)));
  // Comes last, after the curvature and radii have been filled in.
  ConeBeamMetadata::get(*set)->syncToModernGeometry();
  return set;
}

/// Records the viewport of every draw.
class ViewportRecorder : public GlObject {
public:
  void draw(GlView const& view) override { viewports.push_back(view.viewState().viewport()); }
  std::string typeName() const override { return "ViewportRecorder"; }
  std::vector<GL::Viewport> viewports;
};

// A cylindrical frame is drawn in vertical strips of floor(width / 10) pixels, each through its own homography,
// covering the viewport from its left edge: 105 pixels give ten strips of 10 and one of 5.
TEST_F(ProjectiveDrawTest, CylindricalViewIsDrawnInStrips) {
  auto set = cylindricalSet(2, 105, 48, 700);
  // The strips follow the width of the view, not the 105 columns of the image: 64 gives ten strips
  // of 6 and one of 4, and 7 gives seven of 1.
  for (int width : {105, 64, 7}) {
    GlSliceView view(width, 48);
    view.slice().setData({{set.get(), &set->components().getOrCreate<DisplayOptions2d>()}});
    ViewportRecorder recorder;
    GlProjectiveObject p(recorder, *set);
    view.addObject(&p);
    view.render();
    auto const expected = GlProjectiveObject::strips(width);
    ASSERT_EQ(recorder.viewports.size(), expected.size()) << width;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(recorder.viewports[i].x, expected[i].first) << width;
      EXPECT_EQ(recorder.viewports[i].width, expected[i].second) << width;
      EXPECT_EQ(recorder.viewports[i].height, 48) << width;
    }
    if (width == 105) {
      EXPECT_EQ(recorder.viewports.size(), 11u);
      EXPECT_EQ(recorder.viewports.back().width, 5);
    }
    // The wrapper is destroyed before the view, which was declared earlier, so it is taken out
    // first.
    view.removeObject(&p);
  }
}

// Through a cylindrical frame a world point lands within a pixel of where the geometry projects it, across the
// detector (its strips) and for two frames, at two radii.
TEST_F(ProjectiveDrawTest, CylindricalWorldPointLandsWhereTheGeometryProjectsIt) {
  for (float radius : {1000.0f, 60.0f}) {
    auto set = cylindricalSet(8, 64, 48, radius);
    GlSliceView view(64, 48);
    view.slice().setData({{set.get(), &set->components().getOrCreate<DisplayOptions2d>()}});
    GlPoint point;
    point.setColor(Eigen::Vector3d(1, 0, 0));
    point.setPointSize(3);
    GlProjectiveObject projective(point, *set);
    view.addObject(&projective);
    Eigen::Vector3d const worlds[] = {{0, 0, 0}, {30, -15, 10}, {-28, 10, -12}, {12, 18, 25}, {38, 5, 0}, {-5, -8, 38}};
    double farthestFromFlat = 0;
    int inside = 0;
    for (int frame : {0, 3}) {
      Selection s = set->selection();
      s.setFocus(frame);
      set->setSelection(s);
      for (auto const& w : worlds) {
        point.setPoint(w);
        view.render();
        auto expected = Utils::project(*set, frame, {w}, Utils::PixelCoordinates);
        ASSERT_EQ(expected.size(), 1u);
        // Points near or beyond the border are skipped here instead of failing the test. Six
        // points in two frames give 12 candidates, and the count after the loops demands that at
        // least 8 were really compared.
        if (!(expected[0].x() > 2 && expected[0].x() < 61 && expected[0].y() > 2 && expected[0].y() < 45)) continue;
        ++inside;
        Eigen::Vector2d const got = redCentroid(view);
        EXPECT_NEAR(got.x(), expected[0].x(), 1.0) << "r " << radius << " frame " << frame << " point " << w.transpose();
        EXPECT_NEAR(got.y(), expected[0].y(), 1.0) << "r " << radius << " frame " << frame << " point " << w.transpose();
        // Where a flat detector would have it: the curvature must matter for the test to show anything.
        auto& props = *set->components().get<DetectorPropertiesDataComponent>();
        props.curvature.setValue(DetectorPropertiesDataComponent::FLAT);
        auto const flat = Utils::project(*set, frame, {w}, Utils::PixelCoordinates);
        // The curvature has to be cylindrical again before the next point is rendered and
        // projected.
        props.curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
        farthestFromFlat = std::max(farthestFromFlat, (flat.at(0) - expected[0]).norm());
      }
    }
    EXPECT_GE(inside, 8) << "r " << radius << ": points that project inside the view";
    // Only the radius of 60 must differ from the flat detector by more than 2 pixels, twice the
    // tolerance of the position check, so a flat drawing could not pass there.
    if (radius < 1000) {
      EXPECT_GT(farthestFromFlat, 2.0);
    }
    view.removeObject(&projective);
  }
}

// The factory's creators project through the image set they are given; without one they make nothing and say why
// (an empty image would map the whole world onto one point).
TEST(GlProjectiveFactory, CreatorsNeedAProjectionSet) {
  if (!GlObjectFactory::get().has("GlProjectiveObject")) Gui::registerGlObjects();
  auto set = GuiTest::projections(2);
  CountingObject object;
  GlPoint annotation;
  for (char const* type : {"GlProjectiveObject", "GlProjectiveAnnotation"}) {
    // The cast gives both branches a common type, as pointers to two unrelated derived classes
    // would not convert to each other.
    GlObject* wrapped = std::string(type) == "GlProjectiveObject" ? static_cast<GlObject*>(&object) : &annotation;
    auto made = GlObjectFactory::get().create(type, set.get(), {wrapped});
    ASSERT_TRUE(made) << type;
    EXPECT_EQ(made->typeName(), type);
    if (auto* p = dynamic_cast<GlProjectiveObject*>(made.get())) {
      EXPECT_EQ(p->set(), set.get());
      EXPECT_EQ(&p->object(), &object);
    } else {
      auto* a = dynamic_cast<GlProjectiveAnnotation*>(made.get());
      ASSERT_TRUE(a);
      EXPECT_EQ(&a->annotation(), &annotation);
    }
    // A new capture for each type, opened after the successful creation, so the messages found
    // below come from the failing calls of this type.
    Log::ScopedCapture capture;
    // Stands for data that exists but is not an image set, which is reported differently from no
    // data at all.
    PointCloud notASet;
    EXPECT_FALSE(GlObjectFactory::get().create(type, nullptr, {wrapped})) << type;
    EXPECT_FALSE(GlObjectFactory::get().create(type, &notASet, {wrapped})) << type;
    EXPECT_TRUE(capture->contains(Log::Error, "CT.GlProjectiveObject",
                                  std::string("A ") + type + " needs the projection set it draws through; no data was given"));
    EXPECT_TRUE(capture->contains(Log::Error, "CT.GlProjectiveObject",
                                  std::string("A ") + type +
                                      " needs the projection set it draws through; the data given is not an image set"));
    // The set is valid here, but there is no object to wrap.
    EXPECT_FALSE(GlObjectFactory::get().create(type, set.get(), {})) << type;
  }
  EXPECT_FALSE(GlObjectFactory::get().create("GlProjectiveAnnotation", set.get(), {&object})) << "not an annotation";
}

}  // namespace
}  // namespace Tessarin::CT
