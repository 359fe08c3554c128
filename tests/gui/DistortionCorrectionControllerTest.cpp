// The distortion-correction controller on small synthetic bead-grid frames: bead circles and lattice nodes
// per frame (the half-open lattice, the crop disc), visibility by frame, placing a missed bead, and the
// grid-search profile plot.
#include <gtest/gtest.h>

#include <QPushButton>

#include <cmath>

#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/PlotView.h"
#include "Widgets/Views.h"
#include "calibration/distortion/GridBasedDistortionCorrection.h"
#include "gui/GridBasedDistortionCorrectionController.h"
#include "calibration/FlatFrames.h"
#include "gui/GuiFixtures.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT::DistortionControllerTests {
namespace {

using BeadDetection = GridBasedDistortionCorrection::BeadDetection;
using Detections = GridBasedDistortionCorrection::Detections;

constexpr double kBackground = 1000.0;
// A 64 x 64 frame of 1 mm pixels centred on the origin: its crop disc has radius 32 mm.
constexpr double kDiscRadius = 32.0;

// `count` flat frames of 64 x 64 pixels (1 mm) centred on the world origin; the beads of the grid are given
// as detections (a flat field keeps the crop disc at half the frame, independent of the beads).
std::unique_ptr<SharedImageSet> beadGridFrames(int count) {
  auto set = test::flatFrames(count, kBackground);
  set->setModalityOverride(Data::XRAY);
  return set;
}

BeadDetection bead(double x, double y, double radius) {
  BeadDetection b;
  b.center = Eigen::Vector2d(x, y);
  b.radius = radius;
  return b;
}

class DistortionControllerTest : public Test::ShaderRepositoryTest {
protected:
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    GuiTest::qtApp();
    window = std::make_unique<MainWindowBase>();
  }
  void TearDown() override {
    controller.reset();
    algorithm.reset();
    window.reset();
  }

  /// The algorithm made for `frames`, as the factory records it, with its working frames (they hold the crop disc
  /// the lattice nodes are drawn in; the grid detection makes them before any lattice exists), and its controller
  /// after init.
  void open(SharedImageSet& frames) {
    algorithm = std::make_unique<GridBasedDistortionCorrection>(frames);
    ASSERT_EQ(algorithm->prepareProjections(), Algorithm::Success);
    algorithm->setFactoryInfo({"GridBasedDistortionCorrection", "Grid Based Distortion Correction", DataList{&frames}});
    controller = std::make_unique<GridBasedDistortionCorrectionController>(algorithm.get());
    controller->init();
  }
  GlView* view2d() const { return window->display()->view2D(0)->glView(); }

  std::unique_ptr<MainWindowBase> window;
  std::unique_ptr<GridBasedDistortionCorrection> algorithm;
  std::unique_ptr<GridBasedDistortionCorrectionController> controller;
};

TEST_F(DistortionControllerTest, LatticeNodesAreHalfOpenAndInsideTheCropDisc) {
  auto frames = beadGridFrames(2);
  open(*frames);
  ASSERT_TRUE(algorithm->isInsideCropRadius(Eigen::Vector2d(31.5, 0), 0));
  ASSERT_FALSE(algorithm->isInsideCropRadius(Eigen::Vector2d(32.5, 0), 0));
  struct Case {
    char const* what;
    Eigen::Matrix3d H;
  };
  auto lattice = [](double scale, double tx, double ty, double w) {
    Eigen::Matrix3d H;
    H << scale, 0, tx, 0, scale, ty, 0, 0, w;
    return H;
  };
  Case const cases[] = {
      {"every node inside the disc", lattice(0.5, 0, 0, 1)},
      {"the disc cuts the corners", lattice(1.5, 0, 0, 1)},
      {"homogeneous coordinates are divided out", lattice(3.6, 1.8, 1.8, 2)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // A 5 x 5 bead grid on frame 0; frame 1 has beads but no lattice map.
    std::vector<BeadDetection> grid;
    for (int i = -2; i <= 2; ++i)
      for (int j = -2; j <= 2; ++j) grid.push_back(bead(8.0 * i, 8.0 * j, 1.5));
    algorithm->setBeadsCenters({grid, {bead(2, 2, 1.0)}});
    algorithm->setLatticeHomographies({c.H, std::nullopt});
    algorithm->gridChanged.emitSignal();
    std::vector<Eigen::Vector3d> expected;
    for (int t = -20; t < 20; ++t)
      for (int k = -20; k < 20; ++k) {
        Eigen::Vector3d const q = c.H * Eigen::Vector3d(t, k, 1);
        Eigen::Vector3d const p(q.x() / q.z(), q.y() / q.z(), 0);
        ASSERT_GT(std::abs(p.norm() - kDiscRadius), 0.05) << "a node on the disc edge makes the case ambiguous";
        if (p.norm() < kDiscRadius) expected.push_back(p);
      }
    auto const& points = controller->latticePoints();
    ASSERT_EQ(points.size(), 2u);
    ASSERT_EQ(points[0].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_LT((points[0][i]->points().front() - expected[i]).norm(), 1e-12) << i;
    EXPECT_TRUE(points[1].empty()) << "no lattice map, no nodes";
    EXPECT_EQ(controller->beadCircles()[1].size(), 1u) << "but its circles";
  }
  // With every node inside, the 40 x 40 lattice ends at t = k = 19.
  algorithm->setLatticeHomographies({lattice(0.5, 0, 0, 1), std::nullopt});
  algorithm->gridChanged.emitSignal();
  double maxX = -1e9, minX = 1e9;
  for (auto const& p : controller->latticePoints()[0]) {
    maxX = std::max(maxX, p->points().front().x());
    minX = std::min(minX, p->points().front().x());
  }
  EXPECT_EQ(controller->latticePoints()[0].size(), 1600u);
  EXPECT_EQ(maxX, 9.5);
  EXPECT_EQ(minX, -10.0);
}

TEST_F(DistortionControllerTest, OnlyTheCurrentFramesCirclesAndNodesAreVisible) {
  auto frames = beadGridFrames(2);
  open(*frames);
  Eigen::Matrix3d H = Eigen::Matrix3d::Identity();
  H(0, 0) = H(1, 1) = 0.5;
  algorithm->setLatticeHomographies({H, H});
  algorithm->setBeadsCenters({{bead(-4, 0, 1.0), bead(4, 0, 1.5)}, {bead(0, -8, 2.0), bead(0, 8, 2.5), bead(8, 8, 3.0)}});
  auto const& circles = controller->beadCircles();
  ASSERT_EQ(circles.size(), 2u);
  ASSERT_EQ(circles[0].size(), 2u);
  ASSERT_EQ(circles[1].size(), 3u);
  EXPECT_EQ(circles[1][2]->center(), Eigen::Vector3d(8, 8, 0));
  EXPECT_EQ(circles[1][2]->radius(), 3.0);
  EXPECT_EQ(controller->beadRadius(), 3.0) << "the radius of the last bead drawn";
  for (auto const& c : circles[0]) {
    EXPECT_TRUE(view2d()->hasObject(c.get()));
    EXPECT_FALSE(c->labelVisible());
    EXPECT_FALSE(c->editable());
  }
  for (int focus : {0, 1, 0}) {
    SCOPED_TRACE("focus " + std::to_string(focus));
    frames->setFocus(focus);
    for (int f = 0; f < 2; ++f) {
      for (auto const& c : circles[std::size_t(f)]) EXPECT_EQ(c->visible(), f == focus) << f;
      ASSERT_FALSE(controller->latticePoints()[std::size_t(f)].empty());
      for (auto const& p : controller->latticePoints()[std::size_t(f)]) EXPECT_EQ(p->visible(), f == focus) << f;
    }
  }
  // A redraw takes the old objects out of the view.
  GlCircle const* old = circles[0][0].get();
  algorithm->setBeadsCenters({{bead(1, 1, 1.0)}, {}});
  EXPECT_FALSE(view2d()->hasObject(old));
  EXPECT_EQ(controller->beadCircles()[1].size(), 0u);
}

TEST_F(DistortionControllerTest, OnePlacementAddsOneBeadOfTheLastRadius) {
  auto frames = beadGridFrames(2);
  open(*frames);
  QPushButton* button = controller->missingDetectionButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Select Missing Detection");

  // Before the first redraw there are no circle lists: the placement draws nothing and stores nothing.
  button->click();
  ASSERT_EQ(controller->placements().size(), 1u);
  EXPECT_TRUE(view2d()->hasObject(controller->placements()[0]->object()));
  ASSERT_TRUE(controller->placements()[0]->manipulator()->click(Eigen::Vector3d(1, 2, 0)));
  EXPECT_FALSE(algorithm->detections());
  EXPECT_FALSE(view2d()->hasObject(controller->placements()[0]->object())) << "the placed point leaves the view";

  algorithm->setBeadsCenters({{bead(-4, 0, 1.0)}, {bead(0, -8, 2.0), bead(0, 8, 2.5)}});
  frames->setFocus(1);
  button->click();
  auto* manipulator = controller->placements().back()->manipulator();
  ASSERT_TRUE(manipulator->click(Eigen::Vector3d(4, -6, 0)));  // placed: two change reports
  ASSERT_TRUE(manipulator->drag(0, Eigen::Vector3d(5, -6, 0)));
  ASSERT_TRUE(manipulator->click(Eigen::Vector3d(6, -6, 0)));  // placing is over: this moves the point
  ASSERT_TRUE(algorithm->detections());
  auto const& frame1 = algorithm->detections()->at(1);
  ASSERT_EQ(frame1.size(), 3u) << "one placement, one bead";
  EXPECT_EQ(frame1[2].center, Eigen::Vector2d(4, -6));
  EXPECT_EQ(frame1[2].radius, 2.5);
  EXPECT_EQ(algorithm->detections()->at(0).size(), 1u) << "only the current frame gains a bead";
  ASSERT_EQ(controller->beadCircles()[1].size(), 3u) << "redrawn from the detections";
  EXPECT_EQ(controller->beadCircles()[1][2]->center(), Eigen::Vector3d(4, -6, 0));

  // Beads drawn but none in any frame: the radius is still 0.
  GridBasedDistortionCorrectionController fresh(algorithm.get());
  fresh.init();
  algorithm->setBeadsCenters({{}, {}});
  fresh.missingDetectionButton()->click();
  ASSERT_TRUE(fresh.placements().back()->manipulator()->click(Eigen::Vector3d(0, 3, 0)));
  ASSERT_EQ(algorithm->detections()->at(1).size(), 1u);
  EXPECT_EQ(algorithm->detections()->at(1)[0].radius, 0.0);
}

// A grid search on 1024 x 1024 working frames takes minutes on a software renderer: the profiles here are
// small tensors of known values.
std::unique_ptr<Tensor<1>> values(std::vector<double> const& v) {
  auto t = std::make_unique<Tensor<1>>(v.size());
  Tensor<1>::Access a(*t);
  std::copy(v.begin(), v.end(), a.data());
  return t;
}

TEST_F(DistortionControllerTest, AProfileReplacesTheLastCurve) {
  auto frames = beadGridFrames(1);
  open(*frames);
  GlPlotView* plot = controller->profilePlot()->plot();
  EXPECT_EQ(plot->xLabel(), "T");
  EXPECT_EQ(plot->yLabel(), "Similarity");
  EXPECT_TRUE(window->display()->extraViews().size() == 1 &&
              window->display()->extraViews()[0] == controller->profilePlot());
  algorithm->similarityCurveChanged.emitSignal();
  EXPECT_TRUE(plot->curves().empty()) << "no profile published, nothing drawn";

  controller->showProfile(*values({51, 52, 53}), *values({0.5, 2.0, 1.0}));
  controller->showProfile(*values({51, 52, 53, 54}), *values({1.0, 3.0, 0.5, 0.25}));
  ASSERT_EQ(plot->curves().size(), 1u) << "the earlier profile is cleared";
  auto const& curve = plot->curves()[0];
  EXPECT_EQ(curve.style, "r-");
  std::vector<Eigen::Vector2d> const expected = {{51, 1.0}, {52, 3.0}, {53, 0.5}, {54, 0.25}};
  EXPECT_EQ(curve.points, expected);
  EXPECT_TRUE(controller->profilePlot()->isVisibleTo(window->display()));

  controller.reset();
  EXPECT_TRUE(window->display()->extraViews().empty()) << "the plot leaves the display with its controller";
}

}  // namespace
}  // namespace Tessarin::CT::DistortionControllerTests
