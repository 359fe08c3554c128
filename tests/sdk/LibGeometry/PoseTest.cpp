/*
 * Checks the conversions between matrices and pose values, fractional powers of a transform, the
 * spreading of a correction over a chain of steps, and the averaging of rotations and poses. Most
 * tests compare a result with a closed form or with the input recovered by the inverse conversion.
 * Angles given to Pose are in degrees, while those given to Eigen::AngleAxisd are in radians.
 * Matrices act on column vectors, so in a product the rightmost factor applies first.
 */
#include <gtest/gtest.h>

#include "Lib/Geometry/Pose.h"

#include <random>

using namespace Tessarin;

namespace {

// Largest absolute difference of any entry. Both arguments need the same, non-empty shape; vectors
// convert to one-column matrices.
double maxDiff(Eigen::MatrixXd const& a, Eigen::MatrixXd const& b) { return (a - b).cwiseAbs().maxCoeff(); }

}  // namespace

TEST(Pose, EulerConventionOnAxes) {
  // Rz(90) maps x to y; the angles are applied x first, then y, then z.
  Eigen::Matrix3d const rz = Pose::eulerToMat(0, 0, 90);
  EXPECT_LT(maxDiff(rz * Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()), 1e-15);
  Eigen::Matrix3d const rxThenZ = Pose::eulerToMat(90, 0, 90);
  // x-rotation first takes y to z; z-rotation leaves z alone.
  EXPECT_LT(maxDiff(rxThenZ * Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()), 1e-15);
  // Six values: translation first, then angles; the matrix is [R | t].
  double const six[6] = {1, 2, 3, 0, 0, 90};
  Eigen::Matrix4d const m = Pose::eulerToMat(six);
  EXPECT_EQ(Eigen::Vector3d(m.block<3, 1>(0, 3)), Eigen::Vector3d(1, 2, 3));
  EXPECT_LT(maxDiff(m.block<3, 3>(0, 0), rz), 1e-15);
  double const zero[6] = {0, 0, 0, 0, 0, 0};
  // Exact equality is possible here, since the sine and cosine of zero carry no rounding error.
  EXPECT_EQ(Pose::eulerToMat(zero), Eigen::Matrix4d::Identity());
}

TEST(Pose, ConversionPairsAreMutuallyInverse) {
  // The fixed seed makes a failing sample number reproducible.
  std::mt19937 rng(7);
  // The y angle stays inside ±90 degrees because triples beyond that have a twin: (0, 100, 0) and
  // (180, 80, 180) are the same rotation. Without this limit the values could come back different
  // although the matrix is right.
  std::uniform_real_distribution<double> ang(-179.9, 179.9), tilt(-89.9, 89.9), trans(-500, 500),
      small(-0.3, 0.3);
  for (int i = 0; i < 200; ++i) {
    double six[6] = {trans(rng), trans(rng), trans(rng), ang(rng), tilt(rng), ang(rng)};
    Eigen::Matrix4d const m = Pose::eulerToMat(six);
    // values -> matrix -> values
    double back[6];
    Pose::matToEuler(m, back);
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(back[k], six[k], 1e-9) << "sample " << i << " value " << k;
    // matrix -> values -> matrix
    EXPECT_LT(maxDiff(Pose::eulerToMat(back), m), 1e-12);
    EXPECT_LT(maxDiff(Pose::eulerToMat(Pose::matToEuler(Eigen::Matrix3d(m.block<3, 3>(0, 0)))), m.block<3, 3>(0, 0)),
              1e-12);

    // affine: values -> matrix -> values
    Eigen::Vector3d t(six[0], six[1], six[2]), a(six[3], six[4], six[5]);
    Eigen::Vector3d s(small(rng), small(rng), small(rng)), h(small(rng), small(rng), small(rng));
    // Scale and shear are relative here: zeros mean no change, and the small range keeps the
    // matrix well away from singular.
    Eigen::Matrix4d const am = Pose::affineToMat(t, a, s, h);
    Eigen::Vector3d t2, a2, s2, h2;
    Pose::matToAffine(am, t2, a2, s2, h2);
    EXPECT_LT(maxDiff(t2, t), 1e-9);
    EXPECT_LT(maxDiff(a2, a), 1e-9);
    EXPECT_LT(maxDiff(s2, s), 1e-12);
    EXPECT_LT(maxDiff(h2, h), 1e-12);
    EXPECT_LT(maxDiff(Pose::affineToMat(t2, a2, s2, h2), am), 1e-12);
  }
}

TEST(Pose, GimbalLockStillReproducesTheRotation) {
  // At ±90 degrees the x and z turns share one axis, so only their combination is defined. For ry
  // = 90 that is z - x = -50 - 30 = -80, for ry = -90 it is z + x = -20. The conversion settles
  // the choice by returning x = 0, and z carries the rest.
  for (double ry : {90.0, -90.0}) {
    Eigen::Matrix3d const r = Pose::eulerToMat(30, ry, -50);
    Eigen::Vector3d const a = Pose::matToEuler(r);
    EXPECT_DOUBLE_EQ(a.x(), 0.0);
    EXPECT_NEAR(a.y(), ry, 1e-9);
    EXPECT_LT(maxDiff(Pose::eulerToMat(a), r), 1e-12);
  }
}

TEST(Pose, AffineZeroIsIdentityAndAbsoluteScale) {
  Eigen::Vector3d const z = Eigen::Vector3d::Zero();
  EXPECT_EQ(Pose::affineToMat(z, z, z, z), Eigen::Matrix4d::Identity());
  // The last argument makes the scales absolute, so they appear on the diagonal as given; without
  // it, a scale of zero stands for factor 1.
  Eigen::Matrix4d const m = Pose::affineToMat(z, z, Eigen::Vector3d(2, 3, 4), z, true);
  EXPECT_EQ(m.diagonal(), Eigen::Vector4d(2, 3, 4, 1));
}

TEST(Pose, PowerComposesAlongTheScrew) {
  Eigen::Matrix4d const m = Pose::eulerToMat(Eigen::Vector3d(10, -20, 5), Eigen::Vector3d(20, -10, 35));
  EXPECT_LT(maxDiff(Pose::power(m, 0.5) * Pose::power(m, 0.5), m), 1e-12);
  // Exponents add up for powers of the same transform, also when the parts are unequal.
  EXPECT_LT(maxDiff(Pose::power(m, 0.25) * Pose::power(m, 0.75), m), 1e-12);
  Eigen::Matrix4d const aff = Pose::affineToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(5, 0, -3),
                                                Eigen::Vector3d(0.1, -0.05, 0), Eigen::Vector3d(0.02, 0, 0));
  // The affine case gets a wider tolerance than the rigid ones above.
  EXPECT_LT(maxDiff(Pose::power(aff, 0.5) * Pose::power(aff, 0.5), aff), 1e-10);
}

TEST(Pose, PowerOfScalingAndShearFollowsTheClosedForm) {
  // x -> s x + t along the path: scale s^f, translation t (s^f - 1) / (s - 1); a shear a gives f a.
  Eigen::Matrix4d scaling = Eigen::Matrix4d::Identity();
  scaling.diagonal() << 4, 9, 0.25, 1;
  scaling.block<3, 1>(0, 3) = Eigen::Vector3d(3, -8, 1.5);
  // Covers a square root, a general fraction, a step past the full transform and the inverse.
  for (double f : {0.5, 0.3, 2.0, -1.0}) {
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i) {
      double const s = scaling(i, i);
      expected(i, i) = std::pow(s, f);
      // For s = 4, t = 3 and f = 0.5 the scale is 2 and the translation 3 * (2 - 1) / (4 - 1) = 1;
      // applying x -> 2x + 1 twice gives 4x + 3 again. The formula divides by s - 1, so no scale
      // in this test may be 1.
      expected(i, 3) = scaling(i, 3) * (std::pow(s, f) - 1) / (s - 1);
    }
    EXPECT_LT(maxDiff(Pose::power(scaling, f), expected), 1e-11) << "f = " << f;
  }
  Eigen::Matrix4d shear = Eigen::Matrix4d::Identity();
  shear(0, 1) = 0.7;
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  // The off-diagonal part of a single shear squares to zero, so its power is linear in the
  // exponent: 0.7 * 0.4 = 0.28.
  expected(0, 1) = 0.7 * 0.4;
  EXPECT_LT(maxDiff(Pose::power(shear, 0.4), expected), 1e-12);
}

TEST(Pose, DistributeMotion2SpreadsTheCorrectionEvenly) {
  std::vector<Eigen::Matrix4d> steps = {
      Pose::eulerToMat(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 3)),
      Pose::eulerToMat(Eigen::Vector3d(0, 2, 0), Eigen::Vector3d(1, 0, 0)),
      Pose::eulerToMat(Eigen::Vector3d(0, 0, 3), Eigen::Vector3d(0, -2, 0)),
      Pose::eulerToMat(Eigen::Vector3d(-1, 1, 0), Eigen::Vector3d(0, 0, 1)),
  };
  Eigen::Matrix4d const correction = Pose::eulerToMat(Eigen::Vector3d(4, -2, 1), Eigen::Vector3d(2, 3, -4));
  auto const adjusted = Pose::distributeMotion2(steps, correction);
  ASSERT_EQ(adjusted.size(), steps.size());
  Eigen::Matrix4d p = Eigen::Matrix4d::Identity(), pa = Eigen::Matrix4d::Identity();
  for (size_t k = 0; k < steps.size(); ++k) {
    // Each new step multiplies from the left, so p is the motion from the start up to and
    // including step k.
    p = steps[k] * p;
    pa = adjusted[k] * pa;
    double const f = double(k + 1) / steps.size();
    // After step k the adjusted chain has taken up (k + 1) / 4 of the correction: a quarter after
    // the first step, all of it after the last. The fraction sits on the right of p, so it acts
    // before the steps.
    EXPECT_LT(maxDiff(pa, p * Pose::power(correction, f)), 1e-12) << "step " << k;
  }
  EXPECT_LT(maxDiff(pa, p * correction), 1e-12);
  EXPECT_TRUE(Pose::distributeMotion2({}, correction).empty());
}

TEST(Pose, QuaternionAverage) {
  EXPECT_TRUE(Pose::computeQuaternionAverage({}).isApprox(Eigen::Quaterniond::Identity()));
  Eigen::Quaterniond const q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
  Eigen::Quaterniond const minusQ(-q.w(), -q.x(), -q.y(), -q.z());
  // q and -q are one rotation: the average of both is that rotation.
  Eigen::Quaterniond const avg = Pose::computeQuaternionAverage({q, minusQ, q});
  // The average may come back as q or as -q, hence the absolute value of the dot product.
  EXPECT_NEAR(std::abs(avg.dot(q)), 1.0, 1e-12);
  // Symmetric rotations about one axis average to the middle.
  Eigen::Quaterniond const a(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()));
  Eigen::Quaterniond const b(Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitZ()));
  Eigen::Quaterniond const mid(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()));
  EXPECT_NEAR(std::abs(Pose::computeQuaternionAverage({a, b}).dot(mid)), 1.0, 1e-12);
}

TEST(Pose, AveragePoseSkipsInvalidPoses) {
  std::vector<Eigen::Matrix4d> poses = {
      Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 10)),
      Eigen::Matrix4d::Zero(),  // invalid: M(3,3) == 0
      Pose::eulerToMat(Eigen::Vector3d(2, 4, 6), Eigen::Vector3d(0, 0, 30)),
  };
  Eigen::Matrix4d const avg =
      Pose::computeAveragePose(0, int(poses.size()), [&](int i) { return poses[size_t(i)]; });
  // Two valid poses give (0 + 2) / 2 = 1 in x; counting the zero matrix as a third would give 2/3.
  // The index range is half open, so poses 0, 1 and 2 are asked for.
  EXPECT_LT(maxDiff(avg.block<3, 1>(0, 3), Eigen::Vector3d(1, 2, 3)), 1e-12);
  EXPECT_LT(maxDiff(avg.block<3, 3>(0, 0), Pose::eulerToMat(0, 0, 20)), 1e-12);
  // No valid pose at all: the identity, no division by zero.
  EXPECT_EQ(Pose::computeAveragePose(0, 2, [](int) { return Eigen::Matrix4d::Zero().eval(); }),
            Eigen::Matrix4d::Identity());
}
