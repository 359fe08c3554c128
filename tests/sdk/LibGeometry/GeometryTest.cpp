/*
 * Checks circle fitting in space, axis-aligned boxes and tracked pose sequences against results
 * known in advance. The circle tests build points from a chosen centre, radius and tilt and expect
 * the fit to return them, with nonzero codes for input that defines no circle. The sequence tests
 * cover two ways to ask for a pose, by integer index and by time as a double, which treat a
 * request outside the samples differently. Poses come from Pose::eulerToMat, so an error there
 * would show up here as well.
 */
#include <gtest/gtest.h>

#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/TrackingSequence.h"

#include <numbers>

using namespace Tessarin;

TEST(FitCircle3D, RecoversATiltedCircle) {
  // Angles are in degrees. Column 2 of this matrix is the circle's normal in world coordinates,
  // which the checks below rely on.
  Eigen::Matrix3d const tilt = Pose::eulerToMat(25, -40, 70);
  Eigen::Vector3d const centre(10, -5, 300);
  double const radius = 750;
  std::vector<Eigen::Vector3d> pts;
  for (int i = 0; i < 12; ++i) {
    // Twelve points 0.3 rad apart span 3.3 rad, a little more than half the circle.
    double const a = 0.3 * i;  // an arc, counter-clockwise in the circle's own frame
    pts.push_back(centre + tilt * Eigen::Vector3d(radius * std::cos(a), radius * std::sin(a), 0));
  }
  for (bool refine : {false, true}) {
    Eigen::Vector3d c;
    double r = 0, residual = -1;
    Eigen::Matrix3d rot;
    ASSERT_EQ(Geometry::fitCircle3D(pts, c, r, rot, &residual, refine), 0);
    EXPECT_LT((c - centre).norm(), 1e-7);
    EXPECT_NEAR(r, radius, 1e-7);
    EXPECT_LT(residual, 1e-7);
    EXPECT_NEAR(rot.determinant(), 1.0, 1e-12);
    // Third row is the plane normal, oriented by the point order; x points at the first point.
    EXPECT_LT((rot.row(2).transpose() - tilt.col(2)).norm(), 1e-9);
    // rot takes world offsets into the circle's frame, so its rows are that frame's axes and the
    // first point must land at (750, 0, 0).
    Eigen::Vector3d const q0 = rot * (pts[0] - c);
    EXPECT_NEAR(q0.x(), radius, 1e-7);
    EXPECT_NEAR(q0.y(), 0, 1e-7);
    for (auto const& p : pts)
      EXPECT_NEAR((rot * (p - c)).z(), 0, 1e-7);
  }
  // Reversed order flips the normal.
  std::vector<Eigen::Vector3d> rev(pts.rbegin(), pts.rend());
  Eigen::Vector3d c;
  double r;
  Eigen::Matrix3d rot;
  ASSERT_EQ(Geometry::fitCircle3D(rev, c, r, rot), 0);
  // Opposite unit normals cancel, so here the sum is near zero where the forward order tested the
  // difference.
  EXPECT_LT((rot.row(2).transpose() + tilt.col(2)).norm(), 1e-9);
}

TEST(FitCircle3D, RejectsTooFewAndCollinearPoints) {
  Eigen::Vector3d c(1, 2, 3);
  double r = 4;
  Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();
  // Code 1 stands for too few points, code 2 for enough points that are collinear or coincide.
  EXPECT_EQ(Geometry::fitCircle3D({{0, 0, 0}, {1, 0, 0}}, c, r, rot), 1);
  EXPECT_EQ(Geometry::fitCircle3D({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, c, r, rot), 2);
  EXPECT_EQ(Geometry::fitCircle3D({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, c, r, rot), 2);
  // A refused fit leaves the caller's centre and radius as they were.
  EXPECT_EQ(c, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(r, 4);
}

TEST(AlignedBox, StartsEmptyAndGrows) {
  Geometry::AlignedBox box;
  EXPECT_TRUE(box.isEmpty());
  // An empty box and a box around a single point both have size zero, so only isEmpty() tells them
  // apart.
  EXPECT_EQ(box.size(), Eigen::Vector3d::Zero());
  EXPECT_FALSE(box.contains(Eigen::Vector3d::Zero()));
  box.add(Eigen::Vector3d(1, -2, 3));
  EXPECT_FALSE(box.isEmpty());
  EXPECT_EQ(box.size(), Eigen::Vector3d::Zero());
  box.add(Eigen::Vector3d(-1, 4, 2));
  EXPECT_EQ(box.min(), Eigen::Vector3d(-1, -2, 2));
  EXPECT_EQ(box.max(), Eigen::Vector3d(1, 4, 3));
  EXPECT_TRUE(box.contains(Eigen::Vector3d(0, 0, 2.5)));
  // Adding an empty box must not move the bounds: the centre stays at y = (-2 + 4) / 2 = 1 and z =
  // (2 + 3) / 2 = 2.5.
  box.add(Geometry::AlignedBox());
  EXPECT_EQ(box.center(), Eigen::Vector3d(0, 1, 2.5));
}

TEST(TrackingSequence, PoseIncludesCalibrationAndRegistration) {
  Eigen::Matrix4d const a = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 10));
  Eigen::Matrix4d const b = Pose::eulerToMat(Eigen::Vector3d(3, 2, 1), Eigen::Vector3d(0, 0, 30));
  TrackingSequence seq({a, b});
  EXPECT_EQ(seq.size(), 2);
  EXPECT_FALSE(seq.hasTimestamps());
  EXPECT_EQ(seq.matrix(1), b);
  // An index outside 0..size()-1 yields the identity, not the nearest pose.
  EXPECT_EQ(seq.matrix(2), Eigen::Matrix4d::Identity());
  EXPECT_EQ(seq.matrix(-1), Eigen::Matrix4d::Identity());
  Eigen::Matrix4d const cal = Pose::eulerToMat(Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(10, 0, 0));
  Eigen::Matrix4d const reg = Pose::eulerToMat(Eigen::Vector3d(7, 0, 0), Eigen::Vector3d(0, 20, 0));
  seq.setCalibration(cal);
  seq.setRegistration(reg);
  // With column vectors the calibration acts first, then the tracked pose, then the registration.
  // Swapping the factors gives another pose, as these rotations do not commute.
  EXPECT_TRUE(seq.matrix(0).isApprox(reg * a * cal));
  EXPECT_EQ(seq.rawMatrix(0), a);

  // A copy is independent.
  TrackingSequence copy(seq);
  seq.setCalibration(Eigen::Matrix4d::Identity());
  EXPECT_EQ(copy.calibration(), cal);
}

TEST(TrackingSequence, PoseByTimeInterpolatesWithOffset) {
  Eigen::Matrix4d const a = Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 0));
  Eigen::Matrix4d const b = Pose::eulerToMat(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 0, 40));
  TrackingSequence seq;
  seq.add(a, 1.0);
  seq.add(b, 3.0);
  ASSERT_TRUE(seq.hasTimestamps());
  // The argument type picks the overload: 2.0 is a time, whereas 2 would be an index. Time 2 lies
  // halfway between the samples at 1 and 3, hence x = 5 and a turn of 20 degrees.
  Eigen::Matrix4d const mid = seq.matrix(2.0);
  EXPECT_NEAR(mid(0, 3), 5.0, 1e-12);
  EXPECT_TRUE((mid.block<3, 3>(0, 0).isApprox(Pose::eulerToMat(0, 0, 20), 1e-12)));
  EXPECT_EQ(seq.matrix(0.0), a);   // clamped before the first sample
  EXPECT_EQ(seq.matrix(10.0), b);  // and after the last
  seq.setTemporalOffset(1.0);      // samples now at 2 and 4
  // With the offset, time 2 is now the first sample and time 3 the midpoint.
  EXPECT_EQ(seq.matrix(2.0), a);
  EXPECT_NEAR(seq.matrix(3.0)(0, 3), 5.0, 1e-12);
  EXPECT_EQ(TrackingSequence().matrix(1.0), Eigen::Matrix4d::Identity());
}
