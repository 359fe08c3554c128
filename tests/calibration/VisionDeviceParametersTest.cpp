/*
 * Checks the device geometry in both directions: from a parameter record to camera matrices, and
 * from a list of matrices back to a record. Forward results are compared with closed-form angles,
 * source positions and matrix entries. The inverse is fed matrices from the forward functions or
 * cameras built by hand, so one case does not depend on the forward code. Lengths are in mm and
 * image sizes in pixels, linked by a spacing of 0.5.
 */
#include "geometry/VisionDeviceParameters.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Lib/Geometry/ProjectiveGeometry.h"

using namespace Tessarin;
using Vision::DeviceParameters;

namespace {

// The detector is 640 x 480 pixels at 0.5 mm, so 320 x 240 mm. Callers must pass the same image
// size and spacing to the extraction, or the fitted distances and shears no longer match this
// record.
DeviceParameters device(double range, int frames) {
  DeviceParameters p;
  p.sourcePatDistance = 800;
  p.sourceDetDistance = 1200;
  p.angleRange = range;
  p.numFrames = frames;
  p.detSizeX = 640 * 0.5;
  p.detSizeY = 480 * 0.5;
  return p;
}

std::vector<Vision::Matrix34d> sweep(DeviceParameters const& p, int width, int height) {
  std::vector<Vision::Matrix34d> out(p.numFrames);
  for (int i = 0; i < p.numFrames; ++i) Vision::computeDeviceProjectionMatrices(i, p, width, height, out[i]);
  return out;
}

}  // namespace

TEST(VisionDeviceParameters, FrameAnglesSpanTheRange) {
  DeviceParameters p = device(200, 5);
  EXPECT_DOUBLE_EQ(Vision::frameAngle(0, p), 0);
  EXPECT_DOUBLE_EQ(Vision::frameAngle(4, p), 200);
  // The step is range / (numFrames - 1), here 200 / 4 = 50 degrees, so the last frame lies on the
  // end of the range.
  EXPECT_DOUBLE_EQ(Vision::frameAngle(2, p), 100);
  // With one frame that divisor would be 0, and with none -1; the angle is then 0 whatever the
  // index.
  p.numFrames = 1;
  EXPECT_EQ(Vision::frameAngle(3, p), 0);
  p.numFrames = 0;
  EXPECT_EQ(Vision::frameAngle(3, p), 0);
}

TEST(VisionDeviceParameters, SourcesLieOnTheCircle) {
  DeviceParameters const p = device(180, 7);
  for (int i = 0; i < p.numFrames; ++i) {
    Vision::Matrix34d P;
    Vision::computeDeviceProjectionMatrices(i, p, 640, 480, P);
    double const theta = Vision::frameAngle(i, p) * std::numbers::pi / 180;
    // The circle lies in the plane z = 0, starts on +y and turns towards +x: frame 3 of 7 is at 90
    // degrees, which gives (800, 0, 0).
    Eigen::Vector3d const expected(800 * std::sin(theta), 800 * std::cos(theta), 0);
    EXPECT_LT((ProjectiveGeometry::cameraCenter(P) - expected).norm(), 1e-8) << "frame " << i;
  }
}

TEST(VisionDeviceParameters, TiltMovesTheCameraVertically) {
  DeviceParameters p = device(0, 1);
  p.angleTilt = 10;
  Eigen::Matrix4d projection, modelView;
  Vision::computeDeviceOpenGLMatrices(0, p, projection, modelView);
  // 800 * tan(10 degrees) = 141.06.
  EXPECT_NEAR(modelView(1, 3), 141.06, 0.01);
  EXPECT_NEAR(projection(1, 2), 2 * 1200 * std::tan(10 * std::numbers::pi / 180) / p.detSizeY, 1e-12);
}

TEST(VisionDeviceParameters, OnlyTheDepthRowDependsOnTheReconstructionSize) {
  DeviceParameters p = device(90, 3);
  Eigen::Matrix4d a, b, mv;
  Vision::computeDeviceOpenGLMatrices(1, p, a, mv);
  p.reconSize = 100;
  Vision::computeDeviceOpenGLMatrices(1, p, b, mv);
  EXPECT_NE(a.row(2), b.row(2));
  // The frustum's side planes scale with near, so the first two rows are unchanged.
  EXPECT_LT((a.topRows(2) - b.topRows(2)).norm(), 1e-12);
}

TEST(VisionDeviceParameters, PrincipalPointGivesTheShears) {
  // A camera whose principal point sits at (300, 260) on a 640 x 480 image.
  std::vector<Vision::Matrix34d> matrices;
  for (int i = 0; i < 12; ++i) {
    // Steps of 30 degrees end at 330, so no view is repeated.
    double const a = i * 2 * std::numbers::pi / 12;
    Eigen::Vector3d const C(800 * std::sin(a), 800 * std::cos(a), 0);
    Eigen::Vector3d const z = -C.normalized();
    Eigen::Vector3d const y(0, 0, -1);
    // Taking x as y cross z keeps R a proper rotation; image rows run towards -z.
    Eigen::Vector3d const x = y.cross(z);
    Eigen::Matrix3d R;
    R.row(0) = x;
    R.row(1) = y;
    R.row(2) = z;
    Eigen::Matrix3d K;
    // The focal length in pixels is 1200 / 0.5 = 2400, which is where the expected detector
    // distance comes from.
    K << 2400, 0, 300, 0, 2400, 260, 0, 0, 1;
    Vision::Matrix34d P;
    P.block<3, 3>(0, 0) = K * R;
    P.col(3) = K * (-R * C);
    matrices.push_back(P);
  }
  DeviceParameters p;
  ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(matrices, 640, 480, 0.5, p));
  // The image centre is (639 / 2, 479 / 2) = (319.5, 239.5). The x shear is centre minus principal
  // point, 19.5 pixels, but the y shear is principal point minus centre, 260 - 239.5 = 20.5.
  EXPECT_NEAR(p.detShearX, 19.5 * 0.5, 1e-9);
  EXPECT_NEAR(p.detShearY, 20.5 * 0.5, 1e-9);
  EXPECT_NEAR(p.sourcePatDistance, 800, 1e-6);
  EXPECT_NEAR(p.sourceDetDistance, 1200, 1e-6);
}

TEST(VisionDeviceParameters, ExtractionRecoversTheSweep) {
  struct Case {
    double range;
    double shearX, shearY;
  };
  // The end views alone cannot give these ranges: at 360 they coincide, and 200 looks like -160.
  // The fit has to follow the steps between frames and keep their sign.
  for (Case c : {Case{200, 0, 0}, Case{-200, 0, 0}, Case{360, 3, -2}, Case{-120, -4.5, 6}}) {
    DeviceParameters truth = device(c.range, 31);
    truth.detShearX = c.shearX;
    truth.detShearY = c.shearY;
    truth.angleStart = 17;
    DeviceParameters fitted;
    // Differs from the 17 in truth, so a kept value can be told from a fitted one.
    fitted.angleStart = 42;
    Eigen::Matrix3d Q;
    ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(sweep(truth, 640, 480), 640, 480, 0.5, fitted,
                                                                      nullptr, nullptr, &Q))
        << c.range;
    EXPECT_NEAR(fitted.sourcePatDistance, 800, 1e-6) << c.range;
    EXPECT_NEAR(fitted.sourceDetDistance, 1200, 1e-6) << c.range;
    // A full turn is covered by 31 frames of 12 degrees; the last step closes to 360.
    EXPECT_NEAR(fitted.angleRange, c.range, 1e-6) << c.range;
    EXPECT_NEAR(fitted.detShearX, c.shearX, 1e-6) << c.range;
    EXPECT_NEAR(fitted.detShearY, c.shearY, 1e-6) << c.range;
    EXPECT_NEAR(fitted.detOffsetX, 0, 1e-6) << c.range;
    EXPECT_NEAR(fitted.detRotation, 0, 1e-6) << c.range;
    EXPECT_EQ(fitted.numFrames, 31);
    EXPECT_DOUBLE_EQ(fitted.detSizeX, 320);
    EXPECT_EQ(fitted.angleTilt, 0);
    EXPECT_EQ(fitted.angleStart, 42) << "the iso fields are the caller's";
    // An orthogonal matrix has determinant 1 or -1, so this rules out a mirrored frame.
    EXPECT_GT(Q.determinant(), 0.5);
  }
}

TEST(VisionDeviceParameters, OpenGLPairsGiveTheSameFit) {
  DeviceParameters const truth = device(150, 9);
  std::vector<Eigen::Matrix4d> projections(9), modelViews(9);
  for (int i = 0; i < 9; ++i) Vision::computeDeviceOpenGLMatrices(i, truth, projections[i], modelViews[i]);
  DeviceParameters a, b;
  ASSERT_TRUE(Vision::extractDeviceParametersFromOpenGLMatrices(projections, modelViews, 640, 480, 0.5, a));
  ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(sweep(truth, 640, 480), 640, 480, 0.5, b));
  EXPECT_NEAR(a.angleRange, b.angleRange, 1e-9);
  EXPECT_NEAR(a.sourceDetDistance, b.sourceDetDistance, 1e-9);
  // Eight projections against nine model views: lists of unequal length are refused.
  projections.pop_back();
  EXPECT_FALSE(Vision::extractDeviceParametersFromOpenGLMatrices(projections, modelViews, 640, 480, 0.5, a));
}

TEST(VisionDeviceParameters, TooFewMatricesFailWithoutTouchingTheRecord) {
  DeviceParameters const truth = device(90, 2);
  DeviceParameters p;
  // A marker value that shows whether a failed call wrote to the record.
  p.sourcePatDistance = 5;
  EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices({}, 640, 480, 0.5, p));
  EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices(sweep(truth, 640, 480), 640, 480, 0.5, p));
  EXPECT_EQ(p.sourcePatDistance, 5);
  EXPECT_EQ(p.numFrames, 0);
}

TEST(VisionDeviceParameters, PointFunctions) {
  Eigen::MatrixXd pts(3, 1);
  // Division by the last coordinate happens in place: (2, 4, 2) / 2 = (1, 2, 1).
  pts << 2, 4, 2;
  Vision::homogenizePoints(pts);
  EXPECT_EQ(pts, Eigen::Vector3d(1, 2, 1));

  Eigen::MatrixXd image(3, 4);
  // Values fill row by row, so the columns are the corners of a 10 x 20 rectangle. Its centroid is
  // (5, 10) and each corner is sqrt(125) away, so the scale must be sqrt(2 / 125), about 0.126.
  image << 0, 10, 10, 0, 0, 0, 20, 20, 1, 1, 1, 1;
  Eigen::MatrixXd normalised;
  Eigen::Matrix3d T;
  Vision::normalise2Dpts(image, normalised, T);
  EXPECT_NEAR(normalised.row(0).mean(), 0, 1e-12);
  EXPECT_NEAR(normalised.row(1).mean(), 0, 1e-12);
  double meanDistance = 0;
  for (int c = 0; c < 4; ++c) meanDistance += normalised.col(c).head<2>().norm() / 4;
  EXPECT_NEAR(meanDistance, std::sqrt(2.0), 1e-12);
}
