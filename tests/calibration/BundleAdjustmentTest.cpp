/*
 * Checks the bundle adjustment on a small synthetic problem with a known exact solution. Problem
 * projects eight points through six cameras without noise, so its own K, R, t and X reproduce the
 * observations. The tests hand run() copies of these values, some of them perturbed, because it
 * changes its arguments in place and the originals serve as the truth. init() with the camera and
 * point counts has to come first, or run() returns -1.
 */
#include "calibration/geometric/BundleAdjustment.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>

#include "Core/Log.h"

using namespace Tessarin;
using BA = BundleAdjustmentCommon<6, 3, 3>;

namespace {

// Six cameras on an arc looking at eight points, in the normalised units the calibration uses (f = 10).
struct Problem {
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> t, X;
  std::vector<std::vector<Eigen::Vector2d>> obs;
  BA::Visibility V;

  explicit Problem(bool dropOne = false) {
    K(0, 0) = K(1, 1) = 10;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int j = 0; j < 8; ++j) X.emplace_back(u(rng), u(rng), u(rng));
    for (int i = 0; i < 6; ++i) {
      double const a = 0.3 * i;
      Eigen::Matrix3d r = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix();
      R.push_back(r);
      // Points stay within sqrt(3) of the origin under any rotation, so every depth is at least
      // about 6.27 and the division by c.z() is harmless.
      t.emplace_back(0, 0, 8);
    }
    V = BA::Visibility::Ones(6, 8);
    if (dropOne) V(2, 5) = 0;
    obs.resize(6);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 8; ++j)
        if (V(i, j)) {
          Eigen::Vector3d const c = R[i] * X[j] + t[i];
          // Lists are packed: with dropOne, obs[2] has seven entries and obs[2][5] belongs to
          // point 6.
          obs[i].emplace_back(K(0, 0) * c.x() / c.z(), K(1, 1) * c.y() / c.z());
        }
  }
};

}  // namespace

TEST(BundleAdjustment, NothingToDoLeavesTheParameters) {
  Problem p;
  BA ba;
  ba.init(6, 8);
  for (int maxIt : {0, 50}) {
    auto K = p.K;
    auto R = p.R;
    auto t = p.t;
    auto X = p.X;
    // maxIterations 0, or exact data (error 0 <= target): status 0 before any step.
    EXPECT_EQ(ba.run(K, R, t, X, p.obs, p.V, maxIt, 1e-10, 1e-10, 1e-10, 1e-10, nullptr), 0);
    EXPECT_EQ(ba.iterations, 0);
    EXPECT_EQ(K, p.K);
    EXPECT_EQ(X[3], p.X[3]);
  }
}

TEST(BundleAdjustment, PerturbedProblemConvergesBackToZeroError) {
  for (bool dropOne : {false, true}) {
    Problem p(dropOne);
    BA ba;
    ba.init(6, 8);
    auto K = p.K;
    K(0, 2) = 0.2;
    K(0, 0) = 10.3;
    auto R = p.R;
    auto t = p.t;
    auto X = p.X;
    for (auto& r : R) r = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()).toRotationMatrix() * r;
    for (auto& v : t) v += Eigen::Vector3d(0.02, -0.01, 0.05);
    // Fixed points pin the world frame and scale, so K and t can be compared with the truth
    // directly.
    ba.optimizePoints = false;
    int const status = ba.run(K, R, t, X, p.obs, p.V, 100, 1e-20, 1e-12, 1e-14, 1e-14, nullptr);
    EXPECT_GE(status, 0);
    EXPECT_NEAR(K(0, 0), 10, 1e-6) << dropOne;
    EXPECT_NEAR(K(0, 2), 0, 1e-6);
    EXPECT_DOUBLE_EQ(K(1, 1), ba.aspectRatio * K(0, 0));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_LT((t[i] - p.t[i]).norm(), 1e-6);
    // Fixed points come back bit for bit.
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(X[j], p.X[j]);
    // The first damping is 0.001 times the largest diagonal entry; it is positive and finite.
    ASSERT_FALSE(ba.dampingHistory.empty());
    EXPECT_GT(ba.dampingHistory.front(), 0);
  }
}

TEST(BundleAdjustment, FreePointsMoveAndReachZeroError) {
  Problem p;
  BA ba;
  ba.init(6, 8);
  auto K = p.K;
  auto R = p.R;
  auto t = p.t;
  auto X = p.X;
  for (auto& x : X) x += Eigen::Vector3d(0.01, -0.02, 0.015);
  ba.run(K, R, t, X, p.obs, p.V, 200, 1e-24, 1e-14, 1e-16, 1e-16, nullptr);
  // With free points, moving or scaling the whole scene together leaves the images unchanged, so
  // the reprojection error is tested instead of the parameters. Indexing obs[i][j] by point needs
  // full visibility.
  double error = 0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 8; ++j) {
      Eigen::Vector3d const c = R[i] * X[j] + t[i];
      error += (Eigen::Vector2d(K(0, 0) * c.x() / c.z() + K(0, 2), K(1, 1) * c.y() / c.z() + K(1, 2)) - p.obs[i][j]).norm();
    }
  EXPECT_LT(error / 48, 1e-6);
}

TEST(BundleAdjustment, BadPairingAndUninitialisedAreRejected) {
  Problem p;
  BA ba;
  auto K = p.K;
  auto R = p.R;
  auto t = p.t;
  auto X = p.X;
  EXPECT_EQ(ba.run(K, R, t, X, p.obs, p.V, 10, 0, 0, 0, 0, nullptr), -1);
  // A zero camera count leaves the object uninitialised.
  ba.init(0, 8);
  EXPECT_FALSE(ba.initialised);
  ba.init(6, 8);
  auto short_ = p.obs;
  short_[4].pop_back();  // one observation fewer than visible points
  Log::ScopedCapture capture;
  EXPECT_EQ(ba.run(K, R, t, X, short_, p.V, 10, 0, 0, 0, 0, nullptr), -1);
  EXPECT_TRUE(capture->containsText("do not match"));
  // The mismatch is rejected before the points are touched.
  EXPECT_EQ(X[0], p.X[0]);
}
