/*
 * Checks the plane, circle and cylinder fits on synthetic points whose shape is known. Each fit
 * returns 0 on success and writes its results through references or optional pointers; the tests
 * also cover the nonzero codes for too few or collinear points. Directions are compared by the
 * absolute value of a dot product, since a plane normal or cylinder axis may point either way.
 */
#include "Lib/Geometry/ShapeFits.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Tessarin;

TEST(ShapeFits, PlanarityIsTheRmsDistanceToThePlane) {
  // A 4 x 4 grid at z = ±1 in a checkerboard, on a plane tilted about x: RMS distance 1 whatever the tilt.
  Eigen::Matrix3d const tilt = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
  std::vector<Eigen::Vector3d> pts;
  for (int i = 0; i < 16; ++i)
    pts.push_back(tilt * Eigen::Vector3d(i % 4 * 10.0, i / 4 * 10.0, (i % 4 + i / 4) % 2 ? 1 : -1));
  // Every row and column of the grid holds two points at +1 and two at -1, so the best plane is
  // not tilted by them and each point lies at distance 1 from it.
  Eigen::Vector4d plane;
  double planarity = 0;
  ASSERT_EQ(Geometry::fitPlane(pts, &plane, &planarity), 0);
  EXPECT_NEAR(planarity, 1.0, 1e-9);
  EXPECT_NEAR(std::abs(plane.head<3>().dot(tilt.col(2))), 1.0, 1e-9);
  EXPECT_EQ(Geometry::fitPlane({pts[0], pts[1]}, nullptr, &planarity), 1);
  EXPECT_EQ(Geometry::fitPlane({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, nullptr, &planarity), 2);
}

TEST(ShapeFits, CircleAndCylinderThroughNoisyPoints) {
  std::mt19937 rng(2);
  std::normal_distribution<double> g(0, 0.01);
  std::vector<Eigen::Vector2d> arc;
  // Forty samples 0.1 rad apart cover 3.9 rad, about 223 degrees.
  for (int k = 0; k < 40; ++k) {
    double const a = 0.1 * k;  // part of the circle only
    arc.emplace_back(3 + 7 * std::cos(a) + g(rng), -2 + 7 * std::sin(a) + g(rng));
  }
  Eigen::Vector2d c(0, 0);
  double r = 1, residual = 0;
  ASSERT_EQ(Geometry::fitCircle(arc, c, r, false, false, false, &residual), 0);
  EXPECT_NEAR(c.x(), 3, 0.02);
  EXPECT_NEAR(c.y(), -2, 0.02);
  EXPECT_NEAR(r, 7, 0.02);
  EXPECT_LT(residual, 0.02);
  Eigen::Vector2d keep = c;
  // Collinear points are refused and the centre passed in stays untouched.
  EXPECT_EQ(Geometry::fitCircle({{0, 0}, {1, 1}, {2, 2}}, keep, r), 2);
  EXPECT_EQ(keep, c);

  // A cylinder of radius 50 about an axis tilted by 0.05 rad.
  Eigen::Vector3d const axis = Eigen::Vector3d(0.05, 0, 1).normalized();
  // u and v are unit vectors perpendicular to the axis and to each other, so the cosine and sine
  // below trace a true circle around it.
  Eigen::Vector3d const u = axis.unitOrthogonal(), v = axis.cross(u);
  std::vector<Eigen::Vector3d> wall;
  for (int k = 0; k < 200; ++k) {
    // Heights repeat from -50 to 45 in steps of 5 while the angle keeps advancing, which spreads
    // the points over the wall.
    double const a = 0.37 * k, h = (k % 20) * 5.0 - 50;
    wall.push_back(Eigen::Vector3d(1, 2, 0) + axis * h + 50 * (std::cos(a) * u + std::sin(a) * v));
  }
  Eigen::Vector3d centre;
  Eigen::Matrix3d rot;
  // Starts at 45, so that a result of 50 cannot be the input handed back.
  double radius = 45;
  ASSERT_EQ(Geometry::fitCylinder(wall, centre, radius, rot, &residual), 0);
  EXPECT_NEAR(radius, 50, 1e-6);
  EXPECT_NEAR(std::abs(rot.row(2).dot(axis)), 1, 1e-9);
  EXPECT_LT(residual, 1e-6);
}
