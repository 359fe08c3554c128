#pragma once
// Per-frame values of a cone-beam projection set that the weight leaves, the ramp filter and FDK use: the
// principal point in texture coordinates, the detector's physical size and the source-detector distance, and
// the scan's source-to-centre distance and angular range. They come from the geometry the projector uses:
// the legacy parametric values, the legacy per-frame matrices, or the frames' own source and detector
// components (generator-based sets), so every form of the same scan gives the same weights. Frame numbers
// outside the set are clamped, so a short geometry never reads past its end.
#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::Weights {

struct FrameValues {
  Eigen::Vector2d principalPoint = Eigen::Vector2d::Constant(0.5);  ///< [0, 1], origin top-left
  double width = 0;                                                 ///< detector width, mm
  double height = 0;                                                ///< detector height, mm
  double sourceDetDistance = 0;                                     ///< mm
};

/// World to normalised image coordinates (x right, y down, both -1..1) of frame i.
Eigen::Matrix4d matrixGlToImageTopLeft(SharedImageSet const& set, int frame);
/// The frame's values; defaults for a set without cone-beam metadata.
FrameValues frameValues(SharedImageSet const& set, int frame);
/// Sums over the listed frames (ratios of sums, as the leaves upload them).
struct FrameSums {
  double width = 0, height = 0, distance = 0;
};
FrameSums frameSums(SharedImageSet const& set, std::vector<int> const& frames);
/// The scan as a whole. Parametric legacy geometry: its own values. Matrices or frame components: the centre
/// is the least-squares meeting point of the central rays, the source-to-centre distance the mean distance
/// along them, the range the angle the sources sweep about the axis, positive when they move against the
/// detector's u direction (as the parametric geometry turns for a positive range).
struct Trajectory {
  double sourcePatDistance = 0;  ///< mm
  double sourceDetDistance = 0;  ///< mean over the frames, mm
  double angleRange = 0;         ///< degrees, signed
};
Trajectory trajectory(SharedImageSet const& set);
/// Scanned angle in degrees, signed by the rotation direction.
double angleRange(SharedImageSet const& set);
/// Where each frame sits on the scan, from the frames' own geometry: the view angle (radians from the first
/// frame's source, counted along the rotation, so the smallest is 0) and the texture x where the rotation
/// axis projects. The axis is the one the sources circle about (a fitted circle; the central rays' meeting
/// point when the sources fix no circle). A parametric geometry without an angle list gives its own evenly
/// spaced angles. The redundancy weights pair rays about the axis, not about the principal point: with the
/// source beside the central ray the two differ.
struct ScanFrames {
  std::vector<double> viewAngles;  ///< radians, per frame
  std::vector<double> axisU;       ///< [0, 1], per frame
  double angleRange = 0;           ///< degrees, signed as Trajectory::angleRange
};
ScanFrames scanFrames(SharedImageSet const& set);
/// Each listed frame's angular share about the rotation axis relative to the mean share: half the gaps to its
/// neighbours in angle (the turn closed when the gap across its ends is no wider than a few of its steps),
/// the first and last frame of a short scan counting their one gap on both sides. Indexed by frame number
/// (frames not listed get 1). Empty when every share is the mean (an even scan), so that such scans keep
/// their weights exactly. `fullTurn`, when given, tells whether the frames close the turn.
/// `meanShare`, when given, receives the mean share (radians; 0 for fewer than three frames).
std::vector<double> angularShares(ScanFrames const& scan, std::vector<int> const& frames, bool* fullTurn = nullptr,
                                  double* meanShare = nullptr);
/// Source-to-iso distance (mm).
double sourcePatDistance(SharedImageSet const& set);

}  // namespace Tessarin::CT::Weights
