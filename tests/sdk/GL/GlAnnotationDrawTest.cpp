#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "GL/IndexBuffer.h"
#include "GL/VertexBuffer.h"
#include "GL/ViewState.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

// A view whose camera maps world x, y in millimetres 1:1 to window pixels (origin lower left).
class PixelView : public GlView {
public:
  PixelView(int w, int h) : GlView(w, h) {}
  void updateCamera() override {
    Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
    p(0, 0) = 2.0 / width();
    p(0, 3) = -1;
    p(1, 1) = 2.0 / height();
    p(1, 3) = -1;
    viewState().setProjection(p);
    viewState().setModelView(Eigen::Matrix4d::Identity());
  }
  // Pixel (x, y) counted from the lower left, as GL counts.
  Eigen::Vector3i rgb(int x, int y) const {
    std::size_t const i = (static_cast<std::size_t>(height() - 1 - y) * width() + x) * 4;
    return {image()[i], image()[i + 1], image()[i + 2]};
  }
};

class GlAnnotationDrawTest : public GlTest {};

TEST_F(GlAnnotationDrawTest, CircleOutlineIsRoundInThePlaneOfSkewedAxesAndDrawsOnlyItsRim) {
  GlCircle c({30, 30, 0}, 20);
  c.setAxes({2, 0, 0}, {1, 1, 0});  // not unit, not orthogonal: still the x-y plane
  c.setSegments(90);
  for (auto const& p : c.outline()) {
    EXPECT_NEAR((p - c.center()).norm(), 20.0, 1e-9);
    EXPECT_NEAR(p.z(), 0.0, 1e-12);
  }
  EXPECT_NEAR(c.outline().front().x(), 50.0, 1e-9);  // starts on axis 1
  c.setColor({1, 0, 0});
  PixelView view(64, 64);
  view.addObject(&c);
  view.render();
  EXPECT_EQ(view.rgb(30, 30), Eigen::Vector3i(0, 0, 0));
  EXPECT_EQ(view.rgb(49, 30), Eigen::Vector3i(255, 0, 0));  // rightmost vertex, (50, 30), rasterised
  EXPECT_EQ(view.rgb(30, 49), Eigen::Vector3i(255, 0, 0));
}

TEST_F(GlAnnotationDrawTest, PointLabelDrawsItsGlyphsRightOfThePointOnlyWhenVisible) {
  // A '-' is the middle row of the 5 x 7 cell: five pixels on the anchor's row, 6 to 10 pixels right.
  GlPoint point({20.5, 30.5, 0});
  point.setPointSize(1);
  point.setColor({0, 0, 1});
  point.setLabelText("-");
  point.setLabelColor({0, 1, 0});
  PixelView view(64, 64);
  view.addObject(&point);
  auto countGreen = [&] {
    int n = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) n += view.rgb(x, y) == Eigen::Vector3i(0, 255, 0);
    return n;
  };
  view.render();
  EXPECT_EQ(countGreen(), 0) << "label hidden by default";
  point.setLabelVisible(true);
  view.render();
  EXPECT_EQ(countGreen(), 5);
  for (int x = 26; x <= 30; ++x) EXPECT_EQ(view.rgb(x, 30), Eigen::Vector3i(0, 255, 0)) << x;
  EXPECT_EQ(view.rgb(20, 30), Eigen::Vector3i(0, 0, 255));
  // Lower-case draws as its capital; an unknown character as a hollow box (5 x 7 rim = 20 pixels).
  EXPECT_EQ(GlAnnotation::labelPixels("a", {0, 0}), GlAnnotation::labelPixels("A", {0, 0}));
  EXPECT_EQ(GlAnnotation::labelPixels("~", {0, 0}).size(), 20u);
}

TEST_F(GlAnnotationDrawTest, PolyLineClosesOnlyWhenAsked) {
  std::vector<Eigen::Vector3d> pts{{10.5, 10.5, 0}, {50.5, 10.5, 0}, {50.5, 50.5, 0}};
  GlPolyLine open(pts), closed(pts, true);
  PixelView view(64, 64);
  view.addObject(&open);
  view.render();
  EXPECT_EQ(view.rgb(30, 10), Eigen::Vector3i(255, 255, 255));
  EXPECT_EQ(view.rgb(30, 30), Eigen::Vector3i(0, 0, 0)) << "no closing diagonal";
  view.removeObject(&open);
  view.addObject(&closed);
  view.render();
  EXPECT_EQ(view.rgb(30, 30), Eigen::Vector3i(255, 255, 255));
}

TEST_F(GlAnnotationDrawTest, HigherRenderingOrderDrawsLastWhateverTheInsertionOrder) {
  GlLine red({0, 32.5, 0}, {64, 32.5, 0}), green({0, 32.5, 0}, {64, 32.5, 0});
  red.setColor({1, 0, 0});
  green.setColor({0, 1, 0});
  red.setRenderingOrder(1);
  PixelView view(64, 64);
  view.addObject(&red);
  view.addObject(&green);
  view.render();
  EXPECT_EQ(view.rgb(32, 32), Eigen::Vector3i(255, 0, 0));
}

// Indexed triangle strip with a restart: without the restart, the strip would bridge the two triangles.
class RestartView : public PixelView {
public:
  using PixelView::PixelView;
  bool restart = true;
  void drawBackground() override {
    GL::VertexBuffer vb;
    // Vertex 6 is a real vertex far right, so that a strip running through the restart marker shows.
    vb.setData({{2, 2, 0}, {20, 2, 0}, {2, 20, 0}, {44, 44, 0}, {62, 44, 0}, {44, 62, 0}, {62, 2, 0}}, {}, {});
    GL::IndexBuffer ib;
    ib.setData({0, 1, 2, 6, 3, 4, 5});
    if (restart) ib.setPrimitiveRestartIndex(6);
    auto* pipeline = GL::FixedFunctionPipeline::get();
    ASSERT_TRUE(pipeline && pipeline->enable(viewState()));
    glVertexAttrib3f(1, 1.f, 1.f, 0.f);
    vb.drawIndexed(GL_TRIANGLE_STRIP, ib, false);
    pipeline->disable();
  }
};

TEST_F(GlAnnotationDrawTest, PrimitiveRestartSplitsTheStripAndConstantColourReplacesVertexColours) {
  RestartView view(64, 64);
  view.render();
  EXPECT_EQ(view.rgb(5, 5), Eigen::Vector3i(255, 255, 0));
  EXPECT_EQ(view.rgb(47, 47), Eigen::Vector3i(255, 255, 0));
  EXPECT_EQ(view.rgb(32, 20), Eigen::Vector3i(0, 0, 0)) << "a bridging triangle was drawn";
  view.restart = false;
  view.render();
  EXPECT_EQ(view.rgb(32, 20), Eigen::Vector3i(255, 255, 0)) << "the fixture does not show a missing restart";
}

TEST_F(GlAnnotationDrawTest, ArrowHeadSitsAtTheSecondPointFacingTheCamera) {
  GlArrow arrow(Eigen::Vector3d(10.5, 32.5, 0), Eigen::Vector3d(50.5, 32.5, 0));
  // Head strokes of 8 (a fifth of 40) at 25 degrees: far ends 7.25 back and 3.38 to either side.
  auto const [h1, h2] = arrow.headPoints(Eigen::Vector3d(0, 0, 1));
  EXPECT_NEAR(h1.x(), 50.5 - 8 * std::cos(25 * M_PI / 180), 1e-12);
  EXPECT_NEAR(std::abs(h1.y() - 32.5), 8 * std::sin(25 * M_PI / 180), 1e-12);
  EXPECT_NEAR(h1.y() + h2.y(), 2 * 32.5, 1e-12);
  EXPECT_EQ(h1.z(), 0);
  PixelView view(64, 64);
  view.addObject(&arrow);
  view.render();
  Eigen::Vector3i const white(255, 255, 255), black(0, 0, 0);
  EXPECT_EQ(view.rgb(30, 32), white) << "shaft";
  EXPECT_EQ(view.rgb(46, 34), white) << "upper stroke";
  EXPECT_EQ(view.rgb(46, 30), white) << "lower stroke";
  EXPECT_EQ(view.rgb(14, 34), black) << "no head at the start";
  EXPECT_EQ(view.rgb(14, 30), black);

  // A line's label anchors at its end, or at its middle when asked.
  GlLine line(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 4, 0));
  EXPECT_EQ(line.labelAnchor(), Eigen::Vector3d(10, 4, 0));
  line.setLabelAtCenter(true);
  EXPECT_EQ(line.labelAnchor(), Eigen::Vector3d(5, 2, 0));
}

TEST(PerspectiveTest, MapsTheFieldOfViewEdgeAndTheClipPlanesToTheUnitCube) {
  double const fov = M_PI / 6, aspect = 2.0, n = 10, f = 10000;
  Eigen::Matrix4d p = GL::createPerspective(fov, aspect, n, f);
  auto ndc = [&](Eigen::Vector3d const& e) {
    Eigen::Vector4d c = p * e.homogeneous();
    return Eigen::Vector3d(c.head<3>() / c.w());
  };
  double const d = 500, top = d * std::tan(fov / 2);
  EXPECT_NEAR(ndc({0, top, -d}).y(), 1.0, 1e-12);
  EXPECT_NEAR(ndc({aspect * top, 0, -d}).x(), 1.0, 1e-12);
  EXPECT_NEAR(ndc({0, 0, -n}).z(), -1.0, 1e-12);
  EXPECT_NEAR(ndc({0, 0, -f}).z(), 1.0, 1e-9);
}

}  // namespace
}  // namespace Tessarin
