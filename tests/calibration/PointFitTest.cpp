// The point-set fits against transforms the test applies itself.
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tessarin::CT::GridBasedDistortionCorrectionUtils {
namespace {

using Points = std::vector<Eigen::Vector2d>;

// Ten distinct points that are not all on one line, with their centroid at (1.4, 0.4). Because the
// centroid is off the origin, a translation taken as the mere difference of centroids would be
// wrong as soon as there is rotation or scale.
Points sourcePoints() {
  return {{0, 0}, {4, 1}, {-2, 3}, {5, -4}, {1, 7}, {-6, -2}, {3, 3}, {8, 2}, {-1, -5}, {2, -1}};
}

// The output keeps the input order, since the fits pair points by index. Any scale must already be
// multiplied into m.
Points apply(Eigen::Matrix2d const& m, Eigen::Vector2d const& t, Points const& in) {
  Points out;
  for (auto const& p : in) out.push_back(m * p + t);
  return out;
}

Eigen::Matrix2d rotation(double degrees) { return Eigen::Rotation2Dd(degrees * std::numbers::pi / 180).toRotationMatrix(); }

TEST(SimilarityFit, RecoversRotationScaleAndShift) {
  struct Case {
    char const* what;
    double degrees, scale;
    Eigen::Vector2d shift;
  };
  // In the second case (4, 1) turns to (-1, 4), doubles to (-2, 8) and shifts to (1, 7). The
  // negative angle would expose a transposed rotation.
  for (Case const& c : {Case{"identity", 0, 1, {0, 0}}, Case{"90 degrees, x2, (3, -1)", 90, 2, {3, -1}},
                        Case{"-33 degrees, x0.25", -33, 0.25, {-10, 4.5}}}) {
    Points const a = sourcePoints();
    ScaleAndRotationFit f = fitScaleAndRotation(a, apply(c.scale * rotation(c.degrees), c.shift, a));
    EXPECT_TRUE(f.valid) << c.what;
    EXPECT_LT((f.rotation - rotation(c.degrees)).cwiseAbs().maxCoeff(), 1e-12) << c.what;
    EXPECT_NEAR(f.scale, c.scale, 1e-12) << c.what;
    EXPECT_LT((f.translation - c.shift).cwiseAbs().maxCoeff(), 1e-12) << c.what;
  }
}

// The fit does not force a proper rotation: a mirrored target comes back with determinant -1 and a
// positive scale. Here (4, 1) maps to (-2, 1).
TEST(SimilarityFit, MirrorGivesAReflection) {
  Points const a = sourcePoints();
  Eigen::Matrix2d mirror = Eigen::Vector2d(-1, 1).asDiagonal();
  ScaleAndRotationFit f = fitScaleAndRotation(a, apply(mirror, {2, 0}, a));
  EXPECT_NEAR(f.rotation.determinant(), -1.0, 1e-12);
  EXPECT_LT((f.rotation - mirror).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_NEAR(f.scale, 1.0, 1e-12);
}

// No similarity fits this stretch exactly, so the test pins which scale is returned: the root of
// the ratio of squared spreads about the centroids. Here that is sqrt(678 / 256.8), about 1.625,
// whereas a least-squares scale would be about 1.55.
TEST(SimilarityFit, AnisotropicScaleIsTheRatioOfSpreads) {
  Points const a = sourcePoints();
  Points const b = apply(Eigen::Vector2d(2, 1).asDiagonal(), {0, 0}, a);
  double va = 0, vb = 0;
  Eigen::Vector2d ma = Eigen::Vector2d::Zero(), mb = Eigen::Vector2d::Zero();
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i] / double(a.size());
    mb += b[i] / double(a.size());
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    va += (a[i] - ma).squaredNorm();
    vb += (b[i] - mb).squaredNorm();
  }
  EXPECT_NEAR(fitScaleAndRotation(a, b).scale, std::sqrt(vb / va), 1e-12);
}

TEST(SimilarityFit, UnequalListsAreRefused) {
  Points a = sourcePoints(), b = sourcePoints();
  b.pop_back();
  for (ScaleAndRotationFit const& f : {fitScaleAndRotation(a, b), fitScaleAndRotationRobust(a, b)}) {
    EXPECT_FALSE(f.valid);
    EXPECT_EQ(f.scale, 0.0);
    EXPECT_TRUE(f.rotation.isIdentity());
    EXPECT_TRUE(f.translation.isZero());
  }
  // The affine fit returns a bare matrix without a flag, so NaN in every entry is its sign of
  // refusal.
  EXPECT_TRUE(fitAffineMatrix(a, b).array().isNaN().all());
}

TEST(RobustFit, IgnoresOneFarOutlierInTen) {
  Points const a = sourcePoints();
  Eigen::Matrix2d const m = 1.5 * rotation(20);
  Points b = apply(m, {7, -3}, a);
  // In a plain average over ten pairs this shift would still move the target centroid by (50,
  // -30). The 1e-9 limits below therefore hold only if the pair has no weight in the result.
  b[4] += Eigen::Vector2d(500, -300);
  ScaleAndRotationFit f = fitScaleAndRotationRobust(a, b);
  ASSERT_TRUE(f.valid);
  EXPECT_LT((f.scale * f.rotation - m).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((f.translation - Eigen::Vector2d(7, -3)).cwiseAbs().maxCoeff(), 1e-9);
  // The plain fit is pulled away by the outlier.
  EXPECT_GT(std::abs(fitScaleAndRotation(a, b).scale - 1.5), 0.1);
}

TEST(RobustFit, FourPairsWithOneOutlierFitTheOtherThree) {
  // The median is the third smallest of four residuals: a sample of the three inliers makes it 0.
  Points const a = {{0, 0}, {2, 0}, {0, 3}, {2, 2}};
  Eigen::Matrix2d const m = 0.5 * rotation(-60);
  Points b = apply(m, {1, 1}, a);
  // Only one of the four possible triples, pairs 0, 2 and 3, avoids the moved pair, so the search
  // has to reach that one.
  b[1] += Eigen::Vector2d(40, 0);
  ScaleAndRotationFit f = fitScaleAndRotationRobust(a, b);
  ASSERT_TRUE(f.valid);
  EXPECT_LT((f.scale * f.rotation - m).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(RobustFit, FewerThanThreePairsAreRefused) {
  Points const all = sourcePoints();
  for (std::size_t n : {0u, 1u, 2u}) {
    Points a(all.begin(), all.begin() + n);
    // The list is fitted to itself, so the pair count is the only reason to refuse.
    ScaleAndRotationFit f = fitScaleAndRotationRobust(a, a);
    EXPECT_FALSE(f.valid) << n;
    EXPECT_TRUE(f.rotation.isIdentity());
  }
}

TEST(RobustFit, NoFiniteTrialGivesIdentityAndAFlag) {
  // Every sample of three coincident source points has no spread: every trial's scale is NaN or infinite.
  Points const a(5, Eigen::Vector2d(1, 1));
  Points const b = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
  ScaleAndRotationFit f = fitScaleAndRotationRobust(a, b);
  EXPECT_FALSE(f.valid);
  EXPECT_TRUE(f.rotation.isIdentity());
  EXPECT_TRUE(f.translation.isZero());
  EXPECT_EQ(f.scale, 0.0);
}

TEST(AffineFit, ReproducesAnAnisotropicMap) {
  Eigen::Matrix3d m;
  // Points are column vectors with the shift in the last column: (4, 1) maps to (13.3, -1.9).
  m << 2.0, 0.3, 5.0, -0.1, 0.5, -2.0, 0, 0, 1;
  Points const a = sourcePoints();
  Points const b = apply(m.topLeftCorner<2, 2>(), m.topRightCorner<2, 1>(), a);
  EXPECT_LT((fitAffineMatrix(a, b) - m).cwiseAbs().maxCoeff(), 1e-12);
  // Three non-collinear pairs are mapped exactly.
  Points const a3(a.begin() + 1, a.begin() + 4), b3(b.begin() + 1, b.begin() + 4);
  // Three pairs give six equations for the six free entries, so nothing is averaged.
  EXPECT_LT((fitAffineMatrix(a3, b3) - m).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(PixelSize, MirroredFramesHaveThePositiveSize) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 0) = 0.5;
  m(1, 1) = 0.5;
  EXPECT_DOUBLE_EQ(pixelSize(m), 0.5);
  // Flipping the x axis changes the sign of the entry, not the size.
  m(0, 0) = -0.5;
  EXPECT_DOUBLE_EQ(pixelSize(m), 0.5);
}

}  // namespace
}  // namespace Tessarin::CT::GridBasedDistortionCorrectionUtils
