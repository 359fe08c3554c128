// The calibration's 3-D geometry view on llvmpipe: the unit sphere's buffers, the frame geometry against the
// camera centre and axis of a closed-form pose, and rendered pictures read back pixel by pixel at the places
// the view's camera projects the sources, lines and sphere centres to.
#include <gtest/gtest.h>

#include <QImage>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <functional>

#include "GL/GlObject.h"
#include "GL/IndexBuffer.h"
#include "GL/VertexBuffer.h"
#include "gui/GlGeometryView.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
// Named, so that a unity build of the test folder keeps these helpers apart from other files'.
namespace GeometryViewCases {

constexpr double kPi = 3.141592653589793;

class GlGeometryViewTest : public Test::ShaderRepositoryTest {};

/// A camera on a circle of radius `spd` in the plane z = 0, looking at the origin; image rows along +z.
struct Ring {
  int frames = 36, width = 64, height = 48;
  double spd = 700, focal = 1500;
  Eigen::Matrix3d K() const {
    Eigen::Matrix3d k = Eigen::Matrix3d::Identity();
    k(0, 0) = k(1, 1) = focal;
    k(0, 2) = width / 2.0;
    k(1, 2) = height / 2.0;
    return k;
  }
  Eigen::Vector3d source(int i) const {
    double const a = 2 * kPi * i / frames;
    return spd * Eigen::Vector3d(std::cos(a), std::sin(a), 0);
  }
  Eigen::Matrix3d rotation(int i) const {
    Eigen::Vector3d const z = -source(i).normalized(), y = Eigen::Vector3d::UnitZ(), x = y.cross(z);
    Eigen::Matrix3d r;
    r << x.transpose(), y.transpose(), z.transpose();
    return r;
  }
  std::vector<Eigen::Matrix3d> R() const {
    std::vector<Eigen::Matrix3d> out;
    for (int i = 0; i < frames; ++i) out.push_back(rotation(i));
    return out;
  }
  std::vector<Eigen::Vector3d> t() const {
    std::vector<Eigen::Vector3d> out;
    for (int i = 0; i < frames; ++i) out.push_back(-rotation(i) * source(i));
    return out;
  }
};

/// Camera pose (camera to world) at `eye`, looking down -z of the world.
Eigen::Matrix4d poseAbove(double height) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(2, 3) = height;
  return m;
}

QImage picture(GlView const& view) {
  return QImage(view.image().data(), view.width(), view.height(), view.width() * 4, QImage::Format_RGBA8888).copy();
}

/// Whether a pixel within one pixel of the projected world point passes the test.
bool near(GlView const& view, QImage const& image, Eigen::Vector3d const& world, std::function<bool(QColor)> const& test) {
  Eigen::Vector3d const w = view.viewState().project(world);
  int const x = static_cast<int>(std::floor(w.x())), y = view.height() - 1 - static_cast<int>(std::floor(w.y()));
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (image.valid(x + dx, y + dy) && test(image.pixelColor(x + dx, y + dy))) return true;
  return false;
}
QColor at(GlView const& view, QImage const& image, Eigen::Vector3d const& world) {
  Eigen::Vector3d const w = view.viewState().project(world);
  return image.pixelColor(static_cast<int>(std::floor(w.x())), view.height() - 1 - static_cast<int>(std::floor(w.y())));
}
bool blue(QColor c) { return c.blue() > 200 && c.red() < 90; }
bool orange(QColor c) { return c.red() > 200 && c.blue() < 90; }
bool black(QColor c) { return c.red() < 10 && c.green() < 10 && c.blue() < 10; }

TEST_F(GlGeometryViewTest, UnitSphereBuffers) {
  TESSARIN_REQUIRE_GL();
  GlGeometryView view;
  ASSERT_TRUE(view.isValid());
  auto const& indices = view.sphereIndices()->indices();
  ASSERT_EQ(indices.size(), 275u);
  ASSERT_EQ(view.sphereIndices()->primitiveRestartIndex(), 0xFFFFu);
  EXPECT_EQ(std::count(indices.begin(), indices.end(), 0xFFFF), 3);
  EXPECT_EQ(indices.back(), 0xFFFF);
  for (auto i : indices) EXPECT_TRUE(i == 0xFFFF || i < 114) << i;
  auto const& vertices = view.sphereVertices()->positions();
  ASSERT_EQ(vertices.size(), 114u);
  for (auto const& v : vertices) EXPECT_NEAR(v.norm(), 1.0, 1e-6);
  EXPECT_EQ(vertices.front(), Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(vertices.back(), Eigen::Vector3d(0, 0, -1));
  // Every vertex is used, every ring vertex in the strips of both of its bands or cap.
  for (int v = 0; v < 114; ++v) EXPECT_NE(std::count(indices.begin(), indices.end(), v), 0) << v;
}

TEST_F(GlGeometryViewTest, FrameGeometryIsTheCameraCentreAndAxis) {
  TESSARIN_REQUIRE_GL();
  Ring ring;
  ring.frames = 5;
  GlGeometryView view;
  // A pose with a tilt, and a principal point at the image centre: the direction is the camera's z axis.
  Eigen::Matrix3d const tilt = Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  std::vector<Eigen::Matrix3d> R = ring.R();
  std::vector<Eigen::Vector3d> t;
  for (int i = 0; i < ring.frames; ++i) {
    R[static_cast<std::size_t>(i)] = tilt * R[static_cast<std::size_t>(i)];
    t.push_back(-R[static_cast<std::size_t>(i)] * ring.source(i));
  }
  view.setGeometry(ring.K(), R, t, ring.width, ring.height);
  ASSERT_EQ(view.sources().size(), 5u);
  for (int i = 0; i < ring.frames; ++i) {
    auto const k = static_cast<std::size_t>(i);
    EXPECT_LT((view.sources()[k] - ring.source(i)).norm(), 1e-9) << i;
    EXPECT_LT((view.directions()[k] - R[k].row(2).transpose()).norm(), 1e-12) << i;
  }
  view.setPoints({{1, 2, 3}});
  view.clear();
  EXPECT_TRUE(view.sources().empty());
  EXPECT_TRUE(view.points().empty());
}

TEST_F(GlGeometryViewTest, LinesInTheirColoursAndTheHighlightedFrame) {
  TESSARIN_REQUIRE_GL();
  Ring ring;
  GlGeometryView view;
  view.resize(400, 400);
  view.setMatrix(poseAbove(3000));
  view.setGeometry(ring.K(), ring.R(), ring.t(), ring.width, ring.height);
  struct Case {
    int highlight;
    int orangeFrame;  ///< -1: every line blue
  };
  for (Case c : {Case{-1, -1}, Case{36, -1}, Case{5, 5}}) {
    view.m_highlightedFrame = c.highlight;
    view.render();
    QImage const image = picture(view);
    if (c.highlight == 5) {
      EXPECT_TRUE(image.save(
          QString::fromStdString((std::filesystem::temp_directory_path() / "geometry-view-lines.png").string()), "PNG"));
    }
    for (int i = 0; i < ring.frames; ++i) {
      Eigen::Vector3d const s = ring.source(i);
      Eigen::Vector3d const nearSource = s + 12.0 * view.directions()[static_cast<std::size_t>(i)];
      bool const isOrange = i == c.orangeFrame;
      EXPECT_TRUE(near(view, image, nearSource, isOrange ? orange : blue)) << "highlight " << c.highlight << " frame " << i;
      EXPECT_FALSE(near(view, image, nearSource, isOrange ? blue : orange)) << "highlight " << c.highlight << " frame " << i;
      // The far end of each line fades to white; beyond it is background.
      EXPECT_TRUE(near(view, image, s + 97.0 * view.directions()[static_cast<std::size_t>(i)],
                       [](QColor q) { return q.red() > 180 && q.green() > 180 && q.blue() > 200; }))
          << "frame " << i;
      EXPECT_TRUE(black(at(view, image, s + 140.0 * view.directions()[static_cast<std::size_t>(i)]))) << "frame " << i;
    }
  }
}

TEST_F(GlGeometryViewTest, EachPointSetDrawsItsOwnSpheres) {
  TESSARIN_REQUIRE_GL();
  GlGeometryView view;
  view.resize(400, 400);
  view.setMatrix(poseAbove(200));
  // 0.27 mm per pixel at the points: spheres of 1 to 2.5 mm radius cover several pixels.
  view.setPoints({{-20, 10, 0}, {-20, -10, 0}});
  view.setPoints0({{0, 10, 0}});
  view.setInitialPoints({{20, 10, 0}, {20, -10, 0}, {20, 0, 0}});
  view.render();
  QImage const image = picture(view);
  EXPECT_TRUE(image.save(QString::fromStdString((std::filesystem::temp_directory_path() / "geometry-view-spheres.png").string()), "PNG"));
  struct Expect {
    Eigen::Vector3d centre;
    QColor colour;
  };
  QColor const white(255, 255, 255), yellow(255, 255, 0), pink(255, 0, 128), none(0, 0, 0);
  for (Expect const& e : {Expect{{-20, 10, 0}, white}, Expect{{-20, -10, 0}, white}, Expect{{0, 10, 0}, yellow},
                          Expect{{20, 10, 0}, pink}, Expect{{20, -10, 0}, pink}, Expect{{20, 0, 0}, pink},
                          Expect{{0, -10, 0}, none}, Expect{{0, 0, 0}, none}}) {
    QColor const got = at(view, image, e.centre);
    EXPECT_NEAR(got.red(), e.colour.red(), 12) << e.centre.transpose();
    EXPECT_NEAR(got.green(), e.colour.green(), 12) << e.centre.transpose();
    EXPECT_NEAR(got.blue(), e.colour.blue(), 12) << e.centre.transpose();
  }
  // Sizes: 2.5 mm for points0, 1.5 for points, 1 for the initial points (0.27 mm per pixel).
  EXPECT_FALSE(black(at(view, image, {0, 10 + 2.2, 0})));
  EXPECT_TRUE(black(at(view, image, {0, 10 + 2.9, 0})));
  EXPECT_FALSE(black(at(view, image, {-20, 10 + 1.2, 0})));
  EXPECT_TRUE(black(at(view, image, {-20, 10 + 1.9, 0})));
  EXPECT_FALSE(black(at(view, image, {20, 10 + 0.7, 0})));
  EXPECT_TRUE(black(at(view, image, {20, 10 + 1.4, 0})));
}

TEST_F(GlGeometryViewTest, WithoutGeometryOnlyHostObjectsAreDrawn) {
  TESSARIN_REQUIRE_GL();
  Ring ring;
  GlGeometryView view;
  view.resize(200, 200);
  view.setMatrix(poseAbove(3000));
  view.setGeometry(ring.K(), ring.R(), ring.t(), ring.width, ring.height);
  view.setPoints({{0, 0, 0}});
  view.clear();
  GlPoint marker(Eigen::Vector3d(300, 0, 0));
  marker.setColor({0, 1, 0});
  marker.setPointSize(5);
  view.addObject(&marker);
  view.render();
  QImage const image = picture(view);
  QColor const green = at(view, image, {300, 0, 0});
  EXPECT_GT(green.green(), 200);
  EXPECT_LT(green.red(), 30);
  for (int i = 0; i < ring.frames; i += 6) EXPECT_FALSE(near(view, image, ring.source(i), blue)) << i;
  int lit = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) lit += black(image.pixelColor(x, y)) ? 0 : 1;
  EXPECT_LE(lit, 25);  // the 5-pixel marker only
}

}  // namespace GeometryViewCases
}  // namespace Tessarin::CT
