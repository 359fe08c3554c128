// The OpenCV camera model wrappers, against the pinhole projection and the distortion formula written out.
#include "calibration/simulation/ConeBeamCalibrationUtils.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <numbers>

#include "Lib/MemImage.h"

using namespace Tessarin;
namespace CU = CT::ConeBeamCalibrationUtils;

namespace {

Eigen::Matrix3d intrinsics() {
  Eigen::Matrix3d K;
  K << 800, 0, 320, 0, 800, 240, 0, 0, 1;
  return K;
}

// Maps the object point into camera coordinates, divides by the depth, distorts, then applies
// focal lengths and principal point. The coefficients are in OpenCV order: k[0], k[1] and k[4]
// weight r2, its square and its cube, while k[2] and k[3] are the tangential terms. K(0, 1) is not
// read, so a skew has no effect here, and c.z() must not be zero.
Eigen::Vector2d reference(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R, Eigen::Vector3d const& t,
                          Eigen::Vector3d const& X, CU::DistortionCoefficients const& k) {
  Eigen::Vector3d const c = R * X + t;
  double const a = c.x() / c.z(), b = c.y() / c.z(), r2 = a * a + b * b;
  double const radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
  double const ad = a * radial + 2 * k[2] * a * b + k[3] * (r2 + 2 * a * a);
  double const bd = b * radial + k[2] * (r2 + 2 * b * b) + 2 * k[3] * a * b;
  return {K(0, 0) * ad + K(0, 2), K(1, 1) * bd + K(1, 2)};
}

// A non-planar grid of points in front of the camera.
std::vector<Eigen::Vector3d> cloud() {
  std::vector<Eigen::Vector3d> X;
  // The remainder keeps the sign of i * j, so the 25 depths run from -10 to 10: i = 2, j = 2 gives
  // (40, 30, 5) and i = 2, j = -1 gives (40, -15, -10).
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) X.emplace_back(20.0 * i, 15.0 * j, 5.0 * ((i * j) % 3));
  return X;
}

}  // namespace

TEST(CameraModel, ProjectionFollowsTheDistortionFormula) {
  Eigen::Matrix3d const R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
  Eigen::Vector3d const t(3, -4, 400);
  Eigen::Matrix3d K = intrinsics();
  struct Case {
    CU::DistortionCoefficients k;
  };
  // The second case has all five coefficients non-zero and different, so swapped coefficients or a
  // wrong sign would show against the 1e-9 pixel bound.
  for (Case c : {Case{{0, 0, 0, 0, 0}}, Case{{-0.9, 0.6, 0.01, -0.02, -0.5}}}) {
    K(0, 1) = 0;
    auto const plain = CU::projectAndDistortPoints(K, R, t, cloud(), c.k);
    K(0, 1) = 55;  // the skew takes no part
    auto const skewed = CU::projectAndDistortPoints(K, R, t, cloud(), c.k);
    ASSERT_EQ(plain.size(), cloud().size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_LT((plain[i] - reference(intrinsics(), R, t, cloud()[i], c.k)).norm(), 1e-9) << i;
      EXPECT_EQ(plain[i], skewed[i]);
    }
  }
  EXPECT_TRUE(CU::projectAndDistortPoints(K, R, t, {}, {}).empty());
}

TEST(CameraModel, CalibrationRecoversTheViews) {
  Eigen::Matrix3d const Ktrue = intrinsics();
  std::vector<std::vector<Eigen::Vector3d>> objects;
  std::vector<std::vector<Eigen::Vector2d>> images;
  std::vector<Eigen::Matrix3d> Rtrue;
  std::vector<Eigen::Vector3d> ttrue;
  for (int v = 0; v < 4; ++v) {
    // The four views turn by -0.3, -0.05, 0.2 and 0.45 rad; differing tilts are what lets the
    // focal length be told apart from the distance.
    Rtrue.push_back(Eigen::AngleAxisd(0.25 * v - 0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix());
    ttrue.emplace_back(5.0 * v, -3, 350 + 20.0 * v);
    objects.push_back(cloud());
    std::vector<Eigen::Vector2d> x;
    for (auto const& X : cloud()) x.push_back(reference(Ktrue, Rtrue[v], ttrue[v], X, {}));
    images.push_back(x);
  }
  auto const image = MemImage::create(ImageDescriptor(PixelType::UByte, 640, 480));
  for (bool rotate : {false, true}) {
    CU::DistortionCoefficients k = {9, 9, 9, 9, 9};  // ignored on entry
    Eigen::Matrix3d K = Ktrue;
    // Both focal lengths start at 830 instead of 800, so the solver has to move them; the
    // principal point starts at its true value.
    K(0, 0) += 30;
    K(1, 1) += 30;
    std::vector<Eigen::Matrix3d> R;
    std::vector<Eigen::Vector3d> t;
    CU::CalibrationSettings settings;
    settings.useIntrinsicGuess = true;
    settings.rotateObjectPoints = rotate;
    double const rms = CU::calibrateCamera(*image, objects, images, k, K, R, t, settings);
    EXPECT_LT(rms, 1e-2) << rotate;
    // The nines passed in must come back as exact zeros, not merely as small values.
    for (double c : k) EXPECT_EQ(c, 0);
    EXPECT_NEAR(K(0, 0), 800, 0.5);
    EXPECT_NEAR(K(0, 2), 320, 0.5);
    ASSERT_EQ(R.size(), 4u);
    // The rotations apply to the points as passed, rotated or not.
    for (int v = 0; v < 4; ++v)
      for (auto const& X : cloud())
        EXPECT_LT((reference(K, R[v], t[v], X, k) - reference(Ktrue, Rtrue[v], ttrue[v], X, {})).norm(), 0.05);
  }
}

TEST(CameraModel, OpenCvErrorsReachTheCaller) {
  auto const image = MemImage::create(ImageDescriptor(PixelType::UByte, 640, 480));
  CU::DistortionCoefficients k{};
  Eigen::Matrix3d K = intrinsics();
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> t;
  std::vector<std::vector<Eigen::Vector3d>> objects = {cloud()};
  // One image point against 25 object points: the mismatch must end in an exception, with R still
  // empty afterwards.
  std::vector<std::vector<Eigen::Vector2d>> images = {{Eigen::Vector2d(1, 2)}};
  EXPECT_ANY_THROW(CU::calibrateCamera(*image, objects, images, k, K, R, t, {}));
  EXPECT_TRUE(R.empty());
}
