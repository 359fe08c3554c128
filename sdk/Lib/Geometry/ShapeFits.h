#pragma once
// Least-squares plane, circle and cylinder fits on small point sets (calibration, phantom measurements).
// All return 0 on success and a positive code on failure, leaving their outputs unchanged then.
// Tests: tests/sdk/LibGeometry/ShapeFitsTest.cpp.
#include <Eigen/Core>

#include <vector>

namespace Tessarin::Geometry {

/// Plane through 3-D points (total least squares). plane = (n, d) with |n| = 1 and n·p + d = 0 on the plane;
/// planarity = root-mean-square distance of the points to the plane, in the points' unit. 1 for fewer than
/// three points, 2 when the points do not span a plane.
int fitPlane(std::vector<Eigen::Vector3d> const& points, Eigen::Vector4d* plane, double* planarity,
             bool refine = false);

/// Circle through 2-D points: an algebraic fit followed by Gauss-Newton steps on the geometric distance.
/// centre and radius are in-out (start values are used only when the algebraic fit is degenerate);
/// residual = RMS distance of the points to the circle. fixCentre keeps the centre and fits the radius;
/// fixRadius keeps the radius; the third flag is unused. 1 for fewer than three points, 2 for collinear ones.
int fitCircle(std::vector<Eigen::Vector2d> const& points, Eigen::Vector2d& centre, double& radius,
              bool fixCentre = false, bool fixRadius = false, bool unused = false, double* residual = nullptr,
              bool verbose = false);

/// Right circular cylinder through 3-D points. centre: a point of the axis (the foot of the points' centroid);
/// rotation: third row the axis direction; radius in-out (start value); residual = RMS radial distance.
int fitCylinder(std::vector<Eigen::Vector3d> const& points, Eigen::Vector3d& centre, double& radius,
                Eigen::Matrix3d& rotation, double* residual = nullptr);

}  // namespace Tessarin::Geometry
