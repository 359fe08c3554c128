#pragma once
// Per-frame deviations of a legacy cone-beam geometry from its parametric trajectory.
//
// Five independent kinds of per-frame data:
// - motion tags: one flag per frame, "this frame moves";
// - detector motion: a six-value pose per frame (Pose layout, docs/conventions.md), optionally extended by
//   six affine values (scale and shear), giving the detector motion matrix detMatrix(f);
// - iso zones: runs of frames sharing one 4x4 iso-matrix (zone f covers the frames from its start up to the
//   next larger start), an optional reference zone of frames that take none, and optional motion-free blocks
//   whose iso-matrices are exchanged as parameter sets (block iso mode);
// - a split rotation per frame (angle about splitCenter), giving detMatrix2(f);
// - tracking: owned tracking sequences by slot, their first frames and per-frame timestamps; the tracked pose
//   of a frame multiplies its zone matrix in isoMatrix(f).
// The parameter files ("MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt") are written into and
// read from a folder the caller names; numbers use round-trip precision.
//
// A plain value type: copies are deep (tracking sequences included). Frame indices are plain ints from 0;
// invalid requests (negative frames, frames beyond the arrays) are answered with neutral values.
// Tests: tests/geometry/ConeBeamFrameParsTest.cpp, IsoZonesTest.cpp, FrameParsFilesTest.cpp.
#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Lib/Geometry/TrackingSequence.h"

namespace Tessarin::CT {

class ConeBeamFramePars {
public:
  using Matrix4 = Eigen::Matrix4d;

  ConeBeamFramePars() = default;
  ConeBeamFramePars(ConeBeamFramePars const& other);
  /// Copies everything except useIsoMatrices (the target keeps its own).
  ConeBeamFramePars& operator=(ConeBeamFramePars const& other);
  ~ConeBeamFramePars();

  // --- motion tags ---------------------------------------------------------------------------
  /// Grows the tags to frame + 1 entries when needed; a negative frame does nothing.
  void setMotionTag(int frame, bool moving);
  void resizeMotion(int count);
  void clearMotion() { motionTags.clear(); }
  bool hasMotion(int frame) const;
  bool hasAnyMotion() const;
  std::vector<int> motionFrames() const;

  // --- detector motion -----------------------------------------------------------------------
  /// Six pose values per frame (new values 0); affine values and tags unchanged.
  void resize(int frames);
  void setDetMatrix(int frame, Matrix4 const& m);
  /// Copies min(n, 6) pose values, then in affine mode up to 6 affine values. The pose values grow to
  /// cover the frame; a negative frame or n < 1 does nothing.
  void setDetPars(int frame, double const* values, int n);
  /// Index 0-5 sets a pose value (growing the array), 6-11 an affine value when the frame has one.
  void setDetPar(int frame, int index, double value);
  /// The mirror of setDetPars; an uncovered frame yields zeros.
  void detPars(int frame, double* out, int n) const;
  void setAffineMode(bool on);
  bool affineMode() const { return !detAffinePars.empty(); }
  Matrix4 detMatrix(int frame) const;
  /// Moving frames (a non-zero pose or affine value) and their matrices; also rewrites the tags.
  int detMatrixAll(std::vector<int>& frames, std::vector<Matrix4>& matrices);
  /// Number of frames with detector parameters.
  int detFrameCount() const { return static_cast<int>(detMotionPars.size() / 6); }

  // --- parameter sets (6 values, or 12 in affine mode, per entry) -----------------------------
  int parameterSetSize() const { return affineMode() ? 12 : 6; }
  Matrix4 computeMat(double const* values, int entry) const;
  void computePars(Matrix4 const& m, double* values, int entry) const;

  // --- split rotation ------------------------------------------------------------------------
  void setSplitAngle(int frame, double angle);
  double splitAngle(int frame) const;
  /// inverse(T) * R * T with T the translation to splitCenter and R the split rotation (identity for a
  /// frame without angle, as for angle 0).
  Matrix4 detMatrix2(int frame) const;

  // --- clearing ------------------------------------------------------------------------------
  /// Zeroes the detector and split values (sizes kept) and clears the iso data. The motion tags toggle:
  /// existing tags are removed, while no tags at all become "every frame with detector parameters moves"
  /// (logging "Marked all frames."). Tracking data and splitCenter are kept.
  void clear();
  void clearIso();

  // --- iso zones -----------------------------------------------------------------------------
  /// Gives exactly this frame the matrix (adding at most two zones).
  void setIsoMatrix(int frame, Matrix4 const& m);
  /// Sets (compose: right-multiplies) the zone starting at the frame, or appends a new zone. Callers add
  /// zones in ascending order: the lookup assumes ascending starts.
  void addIsoMatrix(int frame, Matrix4 const& m, bool compose = false, Matrix4 const* relative = nullptr);
  /// Removes the zone starting at the frame and carries its jump out of the later zones.
  void removeIsoMatrix(int frame);
  void setIsoReferenceZone(int first, int count);
  /// Tracked pose times zone matrix (the tracked pose alone inside the reference zone).
  Matrix4 isoMatrix(int frame) const;
  /// The zone matrix alone.
  Matrix4 isoMat(int frame) const;
  int isoMatrixAll(std::vector<Matrix4>& matrices, std::vector<int>& starts) const;
  int isoMatrixCount() const;
  bool blockIsoMode() const { return !isoBlockRanges.empty() && !isoRelativeMatrices.empty(); }
  /// One parameter set per iso entry; values holds room for isoMatrixCount() sets.
  void isoMatrixParsAll(double* values) const;
  void setIsoPars(int valueCount, double const* values);
  /// Motion-free blocks from the tags (see the class comment of the implementation).
  int defineBlocks(int minSize);

  // --- tracking ------------------------------------------------------------------------------
  /// Stores the sequence in the slot (an empty pointer empties it; trailing empty slots are dropped).
  void setTrackingSequence(std::unique_ptr<TrackingSequence> sequence, int slot, int firstFrame);
  void setTrackingTimestamps(std::vector<double> timestamps) { trackingTimestamps = std::move(timestamps); }
  /// Temporal offset, calibration inverse(A) * R and registration inverse(R) for the slot's sequence, A
  /// being the average raw pose of slot 0's sequence.
  void setTrackingDelayAndRegistration(double delay, Matrix4 const& registration, int slot);
  TrackingSequence* tracking(int slot);
  TrackingSequence const* tracking(int slot) const;
  int trackingCount() const { return static_cast<int>(trackingSequences.size()); }
  void clearTracking();

  // --- parameter files -----------------------------------------------------------------------
  /// Writes the non-empty parts into the folder (each file atomically). False when a file could not be
  /// written (logged with its path); the other files are still written.
  bool save(std::string const& folder) const;
  /// Reads the files found in the folder. Nothing changes unless every file present reads completely;
  /// false (with a log line naming the file) on a malformed or unreadable file or when none is present.
  bool load(std::string const& folder);

  static constexpr char const* kMotionDetectedFile = "MotionDetected.txt";
  static constexpr char const* kMotionDetParsFile = "MotionDetPars.txt";
  static constexpr char const* kIsoMatricesFile = "IsoMatrices.txt";

  // --- data ----------------------------------------------------------------------------------
  std::vector<bool> motionTags;
  std::vector<double> splitAngles;
  Eigen::Vector3d splitCenter = Eigen::Vector3d::Zero();
  std::vector<double> detMotionPars;
  std::vector<double> detAffinePars;
  std::vector<double> trackingTimestamps;
  std::vector<std::unique_ptr<TrackingSequence>> trackingSequences;
  std::vector<int> trackingFirstFrames;
  std::vector<int> isoZoneStarts;
  std::vector<Matrix4> isoMatrices;
  std::vector<Matrix4> isoRelativeMatrices;
  std::vector<int> isoReferenceZone;  ///< empty, or (first, last) inclusive
  std::vector<std::pair<int, int>> isoBlockRanges;
  bool useIsoMatrices = true;

private:
  /// Position of the zone of a frame, or -1.
  int zoneOf(int frame) const;
  Matrix4 trackedPose(int frame) const;
};

}  // namespace Tessarin::CT
