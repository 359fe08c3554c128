/*
 * Checks the estimation of camera matrices from point pairs, using a synthetic camera whose
 * parameters are known. The camera projects a repeatable cloud of 3D points, and the estimators
 * must recover it from the points and their images. Two estimators are covered, one for pixel
 * positions and one for points with the intrinsics already removed, followed by the mean
 * reprojection error over several frames.
 */
#include "Lib/Geometry/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>

using namespace Tessarin;
using namespace Tessarin::ProjectiveGeometry;

namespace {

struct Camera {
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  // Builds K [R | t] by placing K R and K t side by side.
  Matrix34d P() const {
    Matrix34d p;
    p << K * R, K * t;
    return p;
  }
};

Camera camera() {
  Camera c;
  // The two focal lengths differ slightly, so swapping the axes would be noticed.
  c.K << 3000, 0, 510, 0, 3010, 380, 0, 0, 1;
  c.R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
  // A depth of 800 keeps the whole cloud, at most 87 from the origin, in front of the camera.
  c.t = Eigen::Vector3d(5, -3, 800);
  return c;
}

std::vector<Eigen::Vector3d> cloud() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-50, 50);
  std::vector<Eigen::Vector3d> X;
  for (int i = 0; i < 12; ++i) X.emplace_back(u(rng), u(rng), u(rng));
  return X;
}

}  // namespace

TEST(ProjectiveGeometryEstimation, DltRecoversTheCameraUpToScale) {
  Camera const cam = camera();
  auto const X = cloud();
  std::vector<Eigen::Vector2d> x;
  for (auto const& p : X) x.push_back(project(cam.P(), p));
  Matrix34d P;
  ASSERT_TRUE(computeProjectionMatrix(X, x, P));
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  // The estimate is fixed only up to a factor, so P is split into K, R and t before comparing,
  // instead of being compared entry by entry.
  ASSERT_TRUE(decomposeProjectionMatrix(P, K, R, t, true));
  EXPECT_LT((K - cam.K).norm(), 1e-5);
  EXPECT_LT((R - cam.R).norm(), 1e-9);
  EXPECT_LT((t - cam.t).norm(), 1e-6);
  EXPECT_LT(computeReprojectionError(P, X, x), 1e-8);
  // Too few pairs, or mismatched counts.
  std::vector<Eigen::Vector3d> five(X.begin(), X.begin() + 5);
  // Five pairs give ten equations, too few for the eleven degrees of freedom of P.
  EXPECT_FALSE(computeProjectionMatrix(five, std::vector<Eigen::Vector2d>(x.begin(), x.begin() + 5), P));
  EXPECT_FALSE(computeProjectionMatrix(X, std::vector<Eigen::Vector2d>(x.begin(), x.end() - 1), P));
}

TEST(ProjectiveGeometryEstimation, CalibratedPoseFromNormalisedPoints) {
  Camera const cam = camera();
  auto const X = cloud();
  std::vector<Eigen::Vector2d> n;
  for (auto const& p : X) {
    // Camera coordinates divided by depth are image points free of K, which is why K is not passed
    // below.
    Eigen::Vector3d const c = cam.R * p + cam.t;
    n.push_back(c.head<2>() / c.z());
  }
  Matrix34d P1, P2;
  bool two = false;
  ASSERT_TRUE(computeProjectionMatrix(X, n, P1, P2, two));
  EXPECT_LT((P1.leftCols<3>() - cam.R).norm(), 1e-6);
  EXPECT_LT((P1.col(3) - cam.t).norm(), 1e-4);
}

TEST(ProjectiveGeometryEstimation, WholeCalibrationErrorPairsThroughTheVisibility) {
  Camera const cam = camera();
  auto const X = cloud();
  // Frame 0 sees points 1 and 3; its list holds them in that order, the second off by (3, 4) pixels.
  VisibilityMatrix V = VisibilityMatrix::Zero(1, 12);
  V(0, 1) = V(0, 3) = 1;
  std::vector<std::vector<Eigen::Vector2d>> x{{project(cam.P(), X[1]), project(cam.P(), X[3]) + Eigen::Vector2d(3, 4)}};
  // The errors are 0 and |(3, 4)| = 5 pixels, with mean 2.5. Pairing by plain list position would
  // compare against points 0 and 1 instead.
  EXPECT_NEAR(computeReprojectionError(cam.K, {cam.R}, {cam.t}, X, x, V), 2.5, 1e-9);
}
