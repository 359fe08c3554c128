#pragma once
// Pinhole projection matrices in their two forms and the conversions between them.
//
// Conventions (fixed here once; docs/conventions.md repeats them):
// - Computer-vision (OpenCV) form: a 3x4 matrix P = K [R | t] maps a homogeneous world point to homogeneous
//   pixel coordinates. Camera axes: x right, y down, z forward (viewing direction). K is upper triangular
//   with K(2,2) = 1: focal lengths K(0,0), K(1,1) in pixels, skew K(0,1), principal point (K(0,2), K(1,2)).
// - Pixel origin: pixel (i, j) (column i, row j) has its centre at (i, j); an image of w x h pixels covers
//   [-0.5, w - 0.5] x [-0.5, h - 0.5]. Row 0 is the first row in memory, at the top of the image.
// - OpenGL form: projection * modelView maps world points to clip space; the eye looks down -z with y up.
//   Normalised device coordinates relate to pixels by
//     x_pix = (x_ndc + 1) * w / 2 - 0.5,   y_pix = (1 - y_ndc) * h / 2 - 0.5,
//   so ndc (-1, +1) is the top-left corner of the image. Depth: ndc z = -1 at the near distance and +1 at
//   the far distance (the standard OpenGL frustum).
// With these, convertComputerVisionToOpenGlProjectionMatrix and convertOpenGlToComputerVisionProjectionMatrix
// describe one central projection: a world point lands on the same pixel through both forms
// (tests/sdk/LibGeometry/ProjectiveGeometryTest.cpp).
#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Tessarin::ProjectiveGeometry {

using Matrix34d = Eigen::Matrix<double, 3, 4>;

/// Splits P into K (upper triangular, positive diagonal, K(2,2) = 1), an orthonormal R and t, with
/// P = lambda * K [R | t] for some lambda != 0. With properRotation, the sign of lambda is chosen so that
/// det(R) = +1; otherwise lambda > 0 and a mirrored P gives det(R) = -1 (which callers may test).
/// Returns false (outputs set to identity and zero) when the left 3x3 block of P is singular.
bool decomposeProjectionMatrix(Matrix34d const& P, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t,
                               bool properRotation);

/// The 3x4 pixel projection of an OpenGL world-to-clip matrix (projection * modelView) for a w x h image.
Matrix34d convertOpenGlToComputerVisionProjectionMatrix(Eigen::Matrix4d const& glMatrix, double width, double height);
/// Output-argument form of the conversion above.
void convertOpenGlToComputerVisionProjectionMatrix(Eigen::Matrix4d const& glMatrix, double width, double height,
                                                   Matrix34d& P);

/// OpenGL projection and model-view of the camera K [R | t] for a w x h image, with the near and far
/// distances along the viewing direction. modelView = diag(1, -1, -1, 1) * [R | t]; the projection holds the
/// intrinsics. With bottomLeftOrigin, pixel rows are taken to grow upwards (row 0 at ndc y = -1) instead.
void convertComputerVisionToOpenGlProjectionMatrix(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R,
                                                   Eigen::Vector3d const& t, double width, double height,
                                                   double nearDistance, double farDistance,
                                                   Eigen::Matrix4d& projection, Eigen::Matrix4d& modelView,
                                                   bool bottomLeftOrigin = false);

/// Camera of a source point and a flat detector given by its four outer corners in cyclic order: c1 is the
/// outer corner of the first pixel (top-left, pixel coordinates (-0.5, -0.5)), c2 the end of the first row
/// (w - 0.5, -0.5), c3 the opposite corner (w - 0.5, h - 0.5), c4 the start of the last row (-0.5, h - 0.5).
/// A world point projects to the pixel where the ray from the source through it meets the detector. The
/// corners are taken as a parallelogram (averaged opposite edges). A mirrored corner order gives det(R) = -1.
/// Returns false for degenerate input (source on the detector plane, collinear corners, empty image).
bool computeProjectionMatrix(Eigen::Vector3d const& source, Eigen::Vector3d const& c1, Eigen::Vector3d const& c2,
                             Eigen::Vector3d const& c3, Eigen::Vector3d const& c4, double width, double height,
                             Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t);

/// Pixel coordinates of a world point through P (no test for points behind the camera).
Eigen::Vector2d project(Matrix34d const& P, Eigen::Vector3d const& world);
/// Normalised device coordinates (x, y, z) of a world point through an OpenGL world-to-clip matrix.
Eigen::Vector3d projectGl(Eigen::Matrix4d const& glMatrix, Eigen::Vector3d const& world);

/// Centre of projection of P (its right null vector), in world coordinates.
Eigen::Vector3d cameraCenter(Matrix34d const& P);

/// A detector point and the source of an OpenGL world-to-clip matrix G of a detector image: `point` is in
/// normalised image coordinates (0 to 1 across the image, (0, 0) the first pixel's corner, ndc (-1, +1)),
/// `width` the physical detector width. The detector is the plane across the viewing direction at the
/// distance where the image row through `point` is `width` long. Returns {detector point, source}; both
/// are NaN for a singular matrix or a width that is not positive.
std::pair<Eigen::Vector3d, Eigen::Vector3d> reproject(Eigen::Matrix4d const& G, Eigen::Vector2d const& point,
                                                      double width);

/// The 2-D homography H (H(2,2) = 1) with H from[i] ~ to[i] for four point pairs given homogeneously;
/// the identity when the points are degenerate (three collinear) or fewer than four are given.
Eigen::Matrix3d computeHomography2D(std::vector<Eigen::Vector3d> const& from, std::vector<Eigen::Vector3d> const& to);

}  // namespace Tessarin::ProjectiveGeometry

// --- Estimation from point correspondences (ProjectiveGeometryEstimation.cpp) ---------------------------------
#include <Eigen/Geometry>
#include <cstdint>
#include <vector>

namespace Tessarin::ProjectiveGeometry {

using VisibilityMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;

/// Linear (DLT) estimate of the 3x4 pixel projection matrix from >= 6 paired world and pixel points, with
/// Hartley normalisation of both sets; the result is scaled to a unit norm with the world origin in front
/// (positive depth). False for fewer than six pairs, mismatched counts or a degenerate configuration.
bool computeProjectionMatrix(std::vector<Eigen::Vector3d> const& objectPoints,
                             std::vector<Eigen::Vector2d> const& imagePoints, Matrix34d& P);

/// Calibrated pose from >= 4 world points and their normalised camera coordinates (K⁻¹ applied): one or two
/// candidates [R | t]. twoSolutions tells whether P2 holds a second candidate. False when no pose was found.
bool computeProjectionMatrix(std::vector<Eigen::Vector3d> const& objectPoints,
                             std::vector<Eigen::Vector2d> const& normalisedPoints, Matrix34d& P1, Matrix34d& P2,
                             bool& twoSolutions);

/// Mean pixel distance between the projections of the world points and the paired image points (0 when empty).
double computeReprojectionError(Matrix34d const& P, std::vector<Eigen::Vector3d> const& objectPoints,
                                std::vector<Eigen::Vector2d> const& imagePoints);
/// The same for the camera K [R | t].
double computeReprojectionError(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R, Eigen::Vector3d const& t,
                                std::vector<Eigen::Vector3d> const& objectPoints,
                                std::vector<Eigen::Vector2d> const& imagePoints);
/// Mean over all observations of a calibration: frame j sees point i where visibility(j, i) is 1, and the r-th
/// entry of imagePoints[j] belongs to the r-th such point. Frames without a pose or a point list count nothing.
double computeReprojectionError(Eigen::Matrix3d const& K, std::vector<Eigen::Matrix3d> const& R,
                                std::vector<Eigen::Vector3d> const& t, std::vector<Eigen::Vector3d> const& objectPoints,
                                std::vector<std::vector<Eigen::Vector2d>> const& imagePoints,
                                VisibilityMatrix const& visibility);

}  // namespace Tessarin::ProjectiveGeometry
