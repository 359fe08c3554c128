#pragma once
// Mapping between the world and one frame's detector, for the three detector shapes (flat, cylindrical,
// fan-flat): project world points to 2-D detector points, backproject detector points to source-to-detector
// rays, and the physical detector width and distance a projection matrix implies.
// Both directions use the frame's current per-frame geometry (the legacy geometry's matrices in legacy mode,
// the modern components otherwise), so project and backproject agree on either kind of set; the legacy
// detector sizes scale the result only in legacy mode. A point that cannot be mapped (on the source plane,
// a cylindrical ray that misses the cylinder) comes back as NaN coordinates, logged once per call.
// Tests: tests/geometry/DetectorProjectionTest.cpp.
#include <Eigen/Core>

#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {
class ConeBeamGeometry;
}

namespace Tessarin::CT::Utils {

/// Coordinates of 2-D detector points (the values of the image-expression coordinate kinds).
enum CoordinateType : int { WorldCoordinates = 0, ImageCoordinates = 1, TextureCoordinates = 2, PixelCoordinates = 3 };

/// A ray from the source (start) to a point on the detector (end), world mm.
struct LineSegment {
  Eigen::Vector3d start = Eigen::Vector3d::Zero();
  Eigen::Vector3d end = Eigen::Vector3d::Zero();
};

/// (physical width, physical source distance, factor k from matrix units to mm) of the plane of normalised
/// depth 1 of P: k = detSizeX / width when detSizeX > 0 without fan beam, else SDD / distance when SDD > 0,
/// else 1.
Eigen::Vector3d getDetectorScaling(Eigen::Matrix4d P, ConeBeamGeometry const& g);

/// World points to detector points of the frame, in the given coordinates; empty without cone-beam metadata,
/// for an invalid frame, or for an unknown detector shape.
std::vector<Eigen::Vector2d> project(SharedImageSet& set, int frame, std::vector<Eigen::Vector3d> points,
                                     CoordinateType type);

/// Detector points of the frame to rays; empty without cone-beam metadata, for an invalid frame, or when the
/// frame matrix holds a NaN.
std::vector<LineSegment> backproject(SharedImageSet const& set, int frame, std::vector<Eigen::Vector2d> points,
                                     CoordinateType type);

}  // namespace Tessarin::CT::Utils
