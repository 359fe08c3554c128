#pragma once
// Numerical building blocks of the grid-based distortion correction: similarity and affine fits between paired 2-D
// point lists, and the two bead detectors of one frame.
//
// Fits: target ~ s R source + t. The similarity fit centres both lists and takes R = U V^T of the SVD of
// their cross-covariance (no determinant fix: a mirrored target gives det R = -1) and s = sqrt(vB / vA),
// the ratio of the spreads. The robust fit keeps, of 100 random three-pair samples (fixed default seed),
// the one whose median squared residual (index n / 2 of the sorted residuals) is smallest. The affine fit
// solves the 2n x 6 least-squares system by SVD.
//
// Detectors (centres and radii in world units of the frame; pixel size sqrt(|det|) of the pixel-to-world
// 2 x 2 block):
// - morphologicalOpeningDetectPoints looks near the nodes of the grid matrix G (lattice (u, v, 1) to
//   world): pixels closer than maxNodeDistance (in lattice units) to a node form the near-node mask; the
//   background threshold t is the 90% point of a 128-bin histogram of the pixels between the nodes; pixels
//   above 2 t near the nodes are opened (disc of radius 2) and labelled; per component r = s (sqrt(N / pi)
//   + d) / 2 (d: centroid to the nearest pixel outside it) and the largest radius wins its node. On success
//   the frame holds its own values on the opened blobs and 0 elsewhere, with the near-node mask attached;
//   on failure (logged, no result) its pixels and mask are as before.
// - houghDetectPoints runs the circle Hough transform and converts its whole-pixel circles to the world.
// Tests: tests/calibration/PointFitTest, BeadDetectionTest.
#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Tessarin {
class SharedImage;
}

namespace Tessarin::CT::GridBasedDistortionCorrectionUtils {

/// One detected bead of one frame.
struct BeadDetection {
  Eigen::Vector2d center = Eigen::Vector2d::Zero();  ///< world x, y
  double radius = 0.0;                               ///< world units
  bool valid = false;  ///< matched to its lattice node within the allowed distance, and best there
  std::optional<Eigen::Vector2i> latticeCoordinates;
  double score = 0.0;  ///< the detector's confidence; the larger wins a node
};

struct ScaleAndRotationFit {
  Eigen::Matrix2d rotation = Eigen::Matrix2d::Identity();
  double scale = 0.0;
  Eigen::Vector2d translation = Eigen::Vector2d::Zero();
  /// False when the fit was refused (lists of unequal length, fewer than 3 pairs for the robust fit, no
  /// finite trial) or its numbers are not finite; refused fits hold identity, 0 and 0.
  bool valid = true;
};

ScaleAndRotationFit fitScaleAndRotation(std::vector<Eigen::Vector2d> const& source,
                                        std::vector<Eigen::Vector2d> const& target);
ScaleAndRotationFit fitScaleAndRotationRobust(std::vector<Eigen::Vector2d> const& source,
                                              std::vector<Eigen::Vector2d> const& target);
/// [p0 p1 p2; p3 p4 p5; 0 0 1]; every entry NaN for lists of unequal length.
Eigen::Matrix3d fitAffineMatrix(std::vector<Eigen::Vector2d> const& source, std::vector<Eigen::Vector2d> const& target);

/// Pixel size of an image's 4 x 4 pixel-to-world (or world-to-pixel) matrix: sqrt(|det|) of its 2 x 2 block.
double pixelSize(Eigen::Matrix4d const& matrix);

std::optional<std::vector<BeadDetection>> morphologicalOpeningDetectPoints(SharedImage& image, double maxNodeDistance,
                                                                           Eigen::Matrix3d const& gridMatrix);

std::vector<BeadDetection> houghDetectPoints(SharedImage& image, Eigen::Vector2i const& radiusRange,
                                             float computeThreshold, float detectionThreshold, int transformOption);

}  // namespace Tessarin::CT::GridBasedDistortionCorrectionUtils
