// The device-model fit against a sweep made from known device parameters: the calibration is handed the exact
// poses and bead projections of that sweep, so the fit must give the parameters back.
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "DeviceSweep.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "calibration/geometric/ConeBeamCalibration.h"

using namespace Tessarin;
using CT::ConeBeamCalibration;
using Vision::DeviceParameters;

namespace {

constexpr int kSize = 512;

// The known sweep; its run must succeed on the exact data.
struct Sweep : CT::Testing::DeviceSweep {
  explicit Sweep(Properties keys = Properties()) : DeviceSweep(std::move(keys), kSize) { EXPECT_TRUE(ran); }
};

Eigen::Vector2d project(Vision::Matrix34d const& P, Eigen::Vector3d const& X) { return Sweep::project(P, X); }

void expectDevice(DeviceParameters const& a, DeviceParameters const& b, bool iso) {
  EXPECT_NEAR(a.sourcePatDistance, b.sourcePatDistance, 0.01);
  EXPECT_NEAR(a.sourceDetDistance, b.sourceDetDistance, 0.01);
  EXPECT_NEAR(a.angleRange, b.angleRange, 0.01);
  EXPECT_NEAR(a.angleTilt, b.angleTilt, 0.01);
  EXPECT_NEAR(a.detOffsetX, b.detOffsetX, 0.01);
  EXPECT_NEAR(a.detRotation, b.detRotation, 0.01);
  EXPECT_NEAR(a.detShearX, b.detShearX, 0.01);
  EXPECT_NEAR(a.detShearY, b.detShearY, 0.01);
  EXPECT_EQ(a.numFrames, b.numFrames);
  if (!iso) return;
  EXPECT_NEAR(a.angleStart, b.angleStart, 0.01);
  EXPECT_NEAR(a.reconOffsetX, b.reconOffsetX, 0.01);
  EXPECT_NEAR(a.reconOffsetY, b.reconOffsetY, 0.01);
  EXPECT_NEAR(a.reconOffsetZ, b.reconOffsetZ, 0.01);
  EXPECT_NEAR(a.reconRotX, b.reconRotX, 0.01);
  EXPECT_NEAR(a.reconRotY, b.reconRotY, 0.01);
}

std::vector<Vision::Matrix34d> matrices(ConeBeamCalibration const& c) {
  std::vector<Vision::Matrix34d> out;
  for (std::size_t j = 0; j < c.rotations().size(); ++j) {
    Vision::Matrix34d P;
    P << c.intrinsics() * c.rotations()[j], c.intrinsics() * c.translations()[j];
    out.push_back(P);
  }
  return out;
}

}  // namespace

TEST(DeviceParametersFit, KnownParametersAreFittedBack) {
  Properties keys;
  keys.setParam("alignMatricesToDeviceParameters", false);
  Sweep s(keys);
  auto const before = matrices(*s.calibration);
  std::size_t const errors = s.calibration->errorHistory().size();
  Log::ScopedCapture quiet;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size()), true, false));
  DeviceParameters const& fitted = s.calibration->deviceParameters();
  expectDevice(fitted, s.device, true);
  EXPECT_EQ(fitted.reconSize, 180);
  // initial, after the rigid stage, final; the final one describes the model.
  ASSERT_EQ(s.calibration->errorHistory().size(), errors + 3);
  EXPECT_LT(s.calibration->errorHistory().back(), 1e-3);
  // Without replacement the calibration's own matrices stay.
  auto const after = matrices(*s.calibration);
  for (std::size_t j = 0; j < before.size(); ++j) EXPECT_TRUE(after[j].isApprox(before[j], 1e-12)) << j;
}

TEST(DeviceParametersFit, ReplacedMatricesAreAlignedToTheDevice) {
  Sweep s;
  Log::ScopedCapture quiet;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size()), true, true));
  DeviceParameters const& fitted = s.calibration->deviceParameters();
  expectDevice(fitted, s.device, false);
  for (double iso : {fitted.angleStart, fitted.reconOffsetX, fitted.reconOffsetY, fitted.reconOffsetZ,
                     fitted.reconRotX, fitted.reconRotY})
    EXPECT_EQ(iso, 0);
  // The calibration now lives in the device frame: its points are the phantom moved by the true iso transform,
  // and its matrices are the device's without iso transform.
  Eigen::Matrix4d const E = Vision::isoTransform(s.device);
  auto const& points = s.calibration->objectPoints();
  ASSERT_EQ(points.size(), s.X.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_LT((points[i] - (E * s.X[i].homogeneous()).head<3>()).norm(), 0.01) << i;
  DeviceParameters bare = s.device;
  bare.angleStart = bare.reconOffsetX = bare.reconOffsetY = bare.reconOffsetZ = bare.reconRotX = bare.reconRotY = 0;
  auto const P = matrices(*s.calibration);
  for (int j = 0; j < bare.numFrames; j += 7) {
    Vision::Matrix34d expected;
    Vision::computeDeviceProjectionMatrices(j, bare, kSize, kSize, expected);
    for (Eigen::Vector3d const& X : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(60, -40, 90)})
      EXPECT_LT((project(P[j], X) - project(expected, X)).norm(), 0.01) << j;
  }
}

TEST(DeviceParametersFit, FixedSourceDistanceIsHeld) {
  Properties keys;
  keys.setParam("fixedSrcPatDist", 690.0);
  Sweep s(keys);
  Log::ScopedCapture quiet;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size()), true, false));
  EXPECT_EQ(s.calibration->deviceParameters().sourcePatDistance, 690.0);
  // The wrong distance cannot reproject exactly.
  EXPECT_GT(s.calibration->errorHistory().back(), 1e-3);
}

TEST(DeviceParametersFit, BadMasksAndStrayTracks) {
  Sweep s;
  DeviceParameters const stored = s.calibration->deviceParameters();
  {
    Log::ScopedCapture capture;
    EXPECT_FALSE(s.calibration->optimizeDeviceParameters(std::vector<bool>(14, true), true, true));
    EXPECT_TRUE(capture->contains(Log::Error, "CT.Calibration", "Invalid paramMask"));
    EXPECT_EQ(s.calibration->deviceParameters().sourceDetDistance, stored.sourceDetDistance);
  }
  // An untracked point and a track beyond the phantom are left out instead of indexing the visibility.
  std::vector<std::vector<CT::PointInfo>> points;
  s.calibration->imagePoints(points);
  points[0].push_back({1.0, 2.0, 3, -1});
  points[3].push_back({5.0, 9.0, 3, 99});
  s.calibration->setImagePoints(points);
  Properties keys;
  keys.setParam("alignMatricesToDeviceParameters", false);
  s.calibration->configure(&keys);
  Log::ScopedCapture capture;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size()), true, false));
  EXPECT_TRUE(capture->containsText("Number of tracks and object points do not match"));
  expectDevice(s.calibration->deviceParameters(), s.device, true);
}

TEST(DeviceParametersFit, FreePointsConverge) {
  // With every bead coordinate free as well, the fit still reaches the observations and never ends worse than
  // its rigid stage.
  Sweep s;
  Log::ScopedCapture quiet;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size(), true), true, true));
  auto const& history = s.calibration->errorHistory();
  EXPECT_LT(history.back(), 1e-3);
  EXPECT_LE(history.back(), history[history.size() - 2]);
}

TEST(DeviceParametersFit, CalibrationRunWithTheDeviceModel) {
  struct Case {
    char const* key;
    bool replaces;
  };
  for (Case c : {Case{"fitDeviceParameters", false}, Case{"optimizeDeviceParameters", true}}) {
    Properties keys;
    keys.setParam(c.key, true);
    Sweep s(keys);
    DeviceParameters const& fitted = s.calibration->deviceParameters();
    EXPECT_NEAR(fitted.sourcePatDistance, 700, 0.01) << c.key;
    EXPECT_NEAR(fitted.sourceDetDistance, 1200, 0.01) << c.key;
    EXPECT_NEAR(fitted.angleRange, -200, 0.01) << c.key;
    EXPECT_NEAR(fitted.detOffsetX, 4, 0.01) << c.key;
    // The run's matrices (the model's ones when replaced) still reproject the beads.
    EXPECT_LT(s.calibration->errorHistory().back(), 1e-3) << c.key;
  }
}

// On the device path a similarity of scale 2 halves the object-side distances (SPD, the lateral offset), keeps
// the image side (SDD) and leaves every bead where the model projects it.
TEST(DeviceParametersFit, ResultsTransformedOnTheDevicePathKeepEveryProjection) {
  Properties keys;
  keys.setParam("alignMatricesToDeviceParameters", false);
  keys.setParam("optimizeDeviceParameters", true);
  Sweep s(keys);
  Log::ScopedCapture quiet;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size()), true, true));
  DeviceParameters const before = s.calibration->deviceParameters();
  auto const P0 = matrices(*s.calibration);
  auto const X0 = s.calibration->objectPoints();
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = 2.0 * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, -0.5).normalized()).toRotationMatrix();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(5, -7, 11);
  s.calibration->transformResults(T);
  DeviceParameters const& after = s.calibration->deviceParameters();
  EXPECT_NEAR(after.sourcePatDistance, before.sourcePatDistance / 2, 1e-9);
  EXPECT_NEAR(after.detOffsetX, before.detOffsetX / 2, 1e-9);
  EXPECT_EQ(after.sourceDetDistance, before.sourceDetDistance);
  EXPECT_EQ(after.detShearX, before.detShearX);
  auto const P1 = matrices(*s.calibration);
  auto const& X1 = s.calibration->objectPoints();
  ASSERT_EQ(P1.size(), P0.size());
  for (std::size_t j = 0; j < P0.size(); ++j)
    for (std::size_t i = 0; i < X0.size(); ++i) {
      EXPECT_LT((X1[i] - (T.inverse() * X0[i].homogeneous()).head<3>()).norm(), 1e-9);
      EXPECT_LT((project(P1[j], X1[i]) - project(P0[j], X0[i])).norm(), 1e-6) << "frame " << j << " bead " << i;
    }
}

namespace {

// K of P = K [R | t] in closed form (upper triangular, positive diagonal, K(2, 2) = 1), from the rows of its
// left 3 x 3 block: m3 = r3, m2 = fy r2 + cy r3, m1 = fx r1 + s r2 + cx r3.
Eigen::Matrix3d intrinsicsOf(Vision::Matrix34d const& P) {
  Eigen::Matrix3d M = P.leftCols<3>();
  M /= M.row(2).norm();
  if (M.determinant() < 0) M = -M;
  Eigen::Vector3d const m1 = M.row(0), m2 = M.row(1), m3 = M.row(2);
  double const cx = m1.dot(m3), cy = m2.dot(m3);
  Eigen::Vector3d const fr2 = m2 - cy * m3;
  double const fy = fr2.norm();
  double const s = m1.dot(fr2 / fy);
  double const fx = (m1 - s * fr2 / fy - cx * m3).norm();
  Eigen::Matrix3d K;
  K << fx, s, cx, 0, fy, cy, 0, 0, 1;
  return K;
}

}  // namespace

// After a move on the device path the shared intrinsics are the mean of the model's per-frame intrinsics,
// computed here in closed form, in place of those the pose path's bundle adjustment left.
TEST(DeviceParametersFit, ResultsTransformedOnTheDevicePathTakeTheMeanIntrinsics) {
  // The pose path's run leaves its own intrinsics (from the bundle adjustment); the device path replaces them.
  Sweep s;
  Log::ScopedCapture quiet;
  ASSERT_TRUE(s.calibration->optimizeDeviceParameters(Sweep::mask(s.X.size()), true, false));
  Properties keys;
  keys.setParam("optimizeDeviceParameters", true);
  s.calibration->configure(&keys);
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = 2.0 * Eigen::AngleAxisd(-0.2, Eigen::Vector3d(0.3, 1, 0.1).normalized()).toRotationMatrix();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(-3, 4, 9);
  ASSERT_TRUE(s.calibration->transformResults(T));
  DeviceParameters const& after = s.calibration->deviceParameters();
  Eigen::Matrix3d mean = Eigen::Matrix3d::Zero();
  for (int j = 0; j < after.numFrames; ++j) {
    Vision::Matrix34d P;
    Vision::computeDeviceProjectionMatrices(j, after, s.size, s.size, P);
    mean += intrinsicsOf(P);
  }
  mean /= after.numFrames;
  EXPECT_LT((s.calibration->intrinsics() - mean).norm(), 1e-6 * mean.norm());
}

// A similarity under which the frames' matrices do not decompose is refused, naming the frames, and leaves
// every result as it was, on both paths.
TEST(DeviceParametersFit, AlignmentThatDoesNotDecomposeIsRefused) {
  for (bool device : {false, true}) {
    Properties keys;
    keys.setParam("alignMatricesToDeviceParameters", false);
    keys.setParam("optimizeDeviceParameters", device);
    Sweep s(keys);
    auto const R0 = s.calibration->rotations();
    auto const t0 = s.calibration->translations();
    auto const X0 = s.calibration->objectPoints();
    double const spd = s.calibration->deviceParameters().sourcePatDistance;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(2, 2) = 0;  // flattens the scene: no frame keeps a camera
    if (device) T(0, 0) = std::numeric_limits<double>::quiet_NaN();
    Log::ScopedCapture capture;
    EXPECT_FALSE(s.calibration->transformResults(T)) << device;
    if (!device) {
      EXPECT_TRUE(capture->containsText("the matrix of frame 0, 1")) << device;
    }
    EXPECT_TRUE(capture->contains(Log::Error, "CT.Calibration", "Alignment")) << device;
    EXPECT_EQ(s.calibration->rotations(), R0) << device;
    EXPECT_EQ(s.calibration->translations(), t0) << device;
    EXPECT_EQ(s.calibration->objectPoints(), X0) << device;
    EXPECT_EQ(s.calibration->deviceParameters().sourcePatDistance, spd) << device;
  }
}
