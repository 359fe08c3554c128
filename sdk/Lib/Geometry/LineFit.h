#pragma once
// Robust straight-line fit through 2-D points (x, y): RANSAC over point pairs, inliers measured by their
// vertical distance |y - line(x)|, then a least-squares refit on the best inlier set. The line comes back in
// homogeneous form l0 x + l1 y + l2 = 0 with l1 = -1, so y = l0 x + l2.
// Deterministic: up to 60 points every pair is tried, beyond that a fixed-seed sample of pairs.
#include <Eigen/Core>

#include <vector>

namespace Tessarin::Geometry {

/// Returns the number of inliers; 0 for fewer than two points or points that all share one x (line and
/// inliers are then left unchanged).
int fitLineRANSAC(std::vector<Eigen::Vector2d> const& points, Eigen::Vector3d& line,
                  std::vector<Eigen::Vector2d>& inliers, double threshold);

}  // namespace Tessarin::Geometry
