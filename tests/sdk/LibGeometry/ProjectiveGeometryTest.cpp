#include <gtest/gtest.h>

#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/ProjectiveGeometry.h"

#include <random>

using namespace Tessarin;
namespace PG = Tessarin::ProjectiveGeometry;

namespace projective_geometry_test {

double maxDiff(Eigen::MatrixXd const& a, Eigen::MatrixXd const& b) { return (a - b).cwiseAbs().maxCoeff(); }

struct Camera {
  Eigen::Matrix3d K;
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  double w, h;
};

// Cameras of various shapes: square and wide images, skew, off-centre principal points, a 1x1 image.
std::vector<Camera> cameras() {
  std::vector<Camera> out;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> ang(-170, 170), u(-1, 1);
  double const sizes[][2] = {{640, 480}, {1, 1}, {1024, 1024}, {300, 20}};
  for (int i = 0; i < 12; ++i) {
    Camera c;
    c.w = sizes[i % 4][0];
    c.h = sizes[i % 4][1];
    c.K << c.w * (1.5 + 0.3 * u(rng)), (i % 3 == 0) ? 0.0 : 0.01 * c.w * u(rng), c.w * (0.5 + 0.2 * u(rng)), 0,
        c.w * (1.5 + 0.3 * u(rng)), c.h * (0.5 + 0.2 * u(rng)), 0, 0, 1;
    c.R = Pose::eulerToMat(ang(rng), 0.5 * ang(rng), ang(rng));
    c.t = Eigen::Vector3d(100 * u(rng), 100 * u(rng), 800 + 100 * u(rng));
    out.push_back(c);
  }
  return out;
}

// A world point in front of the camera: camera coordinates with positive depth mapped back.
Eigen::Vector3d pointInFront(Camera const& c, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Eigen::Vector3d const cam(200 * u(rng), 200 * u(rng), 700 + 200 * u(rng));
  return c.R.transpose() * (cam - c.t);
}

Eigen::Vector2d ndcToPixel(Eigen::Vector3d const& ndc, double w, double h) {
  return {(ndc.x() + 1) * w / 2 - 0.5, (1 - ndc.y()) * h / 2 - 0.5};
}

PG::Matrix34d compose(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R, Eigen::Vector3d const& t) {
  PG::Matrix34d Rt;
  Rt << R, t;
  return K * Rt;
}

TEST(ProjectiveGeometry, OpenCvAndOpenGlFormsProjectToTheSamePixels) {
  std::mt19937 rng(3);
  for (auto const& c : cameras()) {
    PG::Matrix34d const P = compose(c.K, c.R, c.t);
    Eigen::Matrix4d proj, mv;
    PG::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, c.w, c.h, 10, 10000, proj, mv);
    EXPECT_NEAR((mv.block<3, 3>(0, 0).determinant()), 1.0, 1e-12);
    Eigen::Matrix4d const G = proj * mv;
    PG::Matrix34d const back = PG::convertOpenGlToComputerVisionProjectionMatrix(G, c.w, c.h);
    double const scale = std::max(c.w, c.h);
    for (int k = 0; k < 20; ++k) {
      Eigen::Vector3d const X = pointInFront(c, rng);
      Eigen::Vector2d const viaCv = PG::project(P, X);
      Eigen::Vector3d const ndc = PG::projectGl(G, X);
      EXPECT_LT(maxDiff(ndcToPixel(ndc, c.w, c.h), viaCv), 1e-9 * scale);
      EXPECT_LT(maxDiff(PG::project(back, X), viaCv), 1e-9 * scale);
      // In front of the camera the point lies inside the depth range.
      EXPECT_GT(ndc.z(), -1.0);
      EXPECT_LT(ndc.z(), 1.0);
    }
  }
}

TEST(ProjectiveGeometry, NearAndFarMapToTheDepthRange) {
  Camera const c = cameras().front();
  Eigen::Matrix4d proj, mv;
  PG::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, c.w, c.h, 250, 1000, proj, mv);
  for (auto [depth, ndcZ] : {std::pair{250.0, -1.0}, std::pair{1000.0, 1.0}}) {
    Eigen::Vector3d const X = c.R.transpose() * (Eigen::Vector3d(3, -4, depth) - c.t);
    EXPECT_NEAR(PG::projectGl(proj * mv, X).z(), ndcZ, 1e-12);
  }
}

TEST(ProjectiveGeometry, ConversionsAreMutuallyInverse) {
  for (auto const& c : cameras()) {
    // components -> OpenGL -> OpenCV -> components
    Eigen::Matrix4d proj, mv;
    PG::convertComputerVisionToOpenGlProjectionMatrix(c.K, c.R, c.t, c.w, c.h, 10, 10000, proj, mv);
    PG::Matrix34d P;
    PG::convertOpenGlToComputerVisionProjectionMatrix(proj * mv, c.w, c.h, P);
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    ASSERT_TRUE(PG::decomposeProjectionMatrix(P, K, R, t, true));
    EXPECT_LT(maxDiff(K, c.K), 1e-9 * c.w);
    EXPECT_LT(maxDiff(R, c.R), 1e-12);
    EXPECT_LT(maxDiff(t, c.t), 1e-9);

    // OpenGL -> OpenCV -> OpenGL with the same depth range gives the same world-to-clip matrix.
    Eigen::Matrix4d proj2, mv2;
    PG::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, c.w, c.h, 10, 10000, proj2, mv2);
    EXPECT_LT(maxDiff(proj2 * mv2, proj * mv), 1e-9 * (proj * mv).cwiseAbs().maxCoeff());
  }
}

TEST(ProjectiveGeometry, DecompositionKeepsScaleAndMirrors) {
  Camera const c = cameras()[2];
  PG::Matrix34d const P = -3.5 * compose(c.K, c.R, c.t);
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  // A negative overall scale: the proper decomposition flips the sign back.
  ASSERT_TRUE(PG::decomposeProjectionMatrix(P, K, R, t, true));
  EXPECT_LT(maxDiff(R, c.R), 1e-12);
  EXPECT_NEAR(K(2, 2), 1.0, 0);
  // Without the flag the scale stays positive and the rotation shows the reflection.
  ASSERT_TRUE(PG::decomposeProjectionMatrix(P, K, R, t, false));
  EXPECT_NEAR(R.determinant(), -1.0, 1e-12);
  EXPECT_GT(K.diagonal().minCoeff(), 0.0);
  PG::Matrix34d const again = compose(K, R, t);
  EXPECT_LT(maxDiff(again / again(2, 3), P / P(2, 3)), 1e-12);

  EXPECT_FALSE(PG::decomposeProjectionMatrix(PG::Matrix34d::Zero(), K, R, t, true));
  EXPECT_EQ(K, Eigen::Matrix3d::Identity());
}

TEST(ProjectiveGeometry, ProjectionFromSourceAndDetectorCorners) {
  // Detector plane z = 0, 400 x 300 mm, pixels of 2 mm; source 1000 mm in front of it, off-centre.
  double const w = 200, h = 150;
  Eigen::Vector3d const source(30, -20, 1000);
  Eigen::Vector3d const c1(-200, 150, 0), c2(200, 150, 0), c3(200, -150, 0), c4(-200, -150, 0);
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  ASSERT_TRUE(PG::computeProjectionMatrix(source, c1, c2, c3, c4, w, h, K, R, t));
  PG::Matrix34d const P = compose(K, R, t);
  EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
  EXPECT_LT(maxDiff(PG::cameraCenter(P), source), 1e-9);
  // Corners land on the outer corners of the pixel grid; the detector centre on the image centre.
  EXPECT_LT(maxDiff(PG::project(P, c1), Eigen::Vector2d(-0.5, -0.5)), 1e-9);
  EXPECT_LT(maxDiff(PG::project(P, c2), Eigen::Vector2d(w - 0.5, -0.5)), 1e-9);
  EXPECT_LT(maxDiff(PG::project(P, c3), Eigen::Vector2d(w - 0.5, h - 0.5)), 1e-9);
  EXPECT_LT(maxDiff(PG::project(P, Eigen::Vector3d::Zero()), Eigen::Vector2d((w - 1) / 2, (h - 1) / 2)), 1e-9);
  // A point between source and detector projects where its ray meets the detector.
  Eigen::Vector3d const onDetector(100, 50, 0);
  Eigen::Vector3d const between = source + 0.3 * (onDetector - source);
  EXPECT_LT(maxDiff(PG::project(P, between), PG::project(P, onDetector)), 1e-9);
  // Focal length: source-detector distance in pixels.
  EXPECT_NEAR(K(0, 0), 1000.0 / 2.0, 1e-9);

  // The mirrored corner order is a reflection; degenerate input fails.
  ASSERT_TRUE(PG::computeProjectionMatrix(source, c2, c1, c4, c3, w, h, K, R, t));
  EXPECT_NEAR(R.determinant(), -1.0, 1e-12);
  EXPECT_FALSE(PG::computeProjectionMatrix(Eigen::Vector3d(0, 0, 0), c1, c2, c3, c4, w, h, K, R, t));
  EXPECT_FALSE(PG::computeProjectionMatrix(source, c1, c1, c1, c1, w, h, K, R, t));
  EXPECT_FALSE(PG::computeProjectionMatrix(source, c1, c2, c3, c4, 0, h, K, R, t));
}

}  // namespace projective_geometry_test
