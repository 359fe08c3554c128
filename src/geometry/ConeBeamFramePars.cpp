/*
 * Keeps the corrections of a scan's frames: pose parameters with optional affine ones, motion
 * tags, a split rotation, tracking sequences and iso matrices, each of which holds from its zone's
 * start frame until a later zone begins. isoMatrix() multiplies the tracked pose of a frame by its
 * zone's matrix, while detMatrix() is built from the frame's own parameters alone. defineBlocks()
 * turns motion tags into zones or block ranges, and isoMatrixParsAll() and setIsoPars() exchange
 * their matrices with a caller as flat parameter sets. save() and load() pass tags, pose
 * parameters and zones through text files; load() takes the frame count from the pose table, which
 * must be sized first.
 */
#include "geometry/ConeBeamFramePars.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <optional>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/ScopeGuard.h"
#include "Core/String.h"
#include "Lib/Geometry/Pose.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCat = "CT.ConeBeamFramePars";

using Matrix4 = Eigen::Matrix4d;

size_t toSize(int v) { return v > 0 ? static_cast<size_t>(v) : 0u; }

// Compares element by element against an absolute tolerance, so a matrix that went through a few
// products or inversions can still count as the identity.
bool isIdentity(Matrix4 const& m) { return (m - Matrix4::Identity()).cwiseAbs().maxCoeff() <= 1e-12; }

}  // namespace

// --- construction ------------------------------------------------------------------------------

ConeBeamFramePars::ConeBeamFramePars(ConeBeamFramePars const& other) {
  // The assignment operator does not touch this flag, so a copy starts with its iso matrices in
  // effect whatever the source has set.
  useIsoMatrices = true;
  *this = other;
}

ConeBeamFramePars& ConeBeamFramePars::operator=(ConeBeamFramePars const& other) {
  // Without this test a self-assignment would destroy the tracking sequences in the clear() below
  // before they could be copied.
  if (this == &other)
    return *this;
  motionTags = other.motionTags;
  splitAngles = other.splitAngles;
  splitCenter = other.splitCenter;
  detMotionPars = other.detMotionPars;
  detAffinePars = other.detAffinePars;
  trackingTimestamps = other.trackingTimestamps;
  trackingSequences.clear();
  trackingSequences.reserve(other.trackingSequences.size());
  // Sequences are held by unique_ptr, so each is cloned and the two objects share none. Empty
  // slots are copied as null to keep the slot numbers in step with trackingFirstFrames.
  for (auto const& s : other.trackingSequences)
    trackingSequences.push_back(s ? std::make_unique<TrackingSequence>(*s) : nullptr);
  trackingFirstFrames = other.trackingFirstFrames;
  isoZoneStarts = other.isoZoneStarts;
  isoMatrices = other.isoMatrices;
  isoRelativeMatrices = other.isoRelativeMatrices;
  isoReferenceZone = other.isoReferenceZone;
  isoBlockRanges = other.isoBlockRanges;
  return *this;
}

ConeBeamFramePars::~ConeBeamFramePars() = default;

// --- motion tags -------------------------------------------------------------------------------

void ConeBeamFramePars::setMotionTag(int frame, bool moving) {
  if (frame < 0)
    return;
  // The table grows to reach the frame, and frames skipped on the way are untagged: tagging frame
  // 7 of an empty table creates 8 entries of which only the last is set.
  if (motionTags.size() <= static_cast<size_t>(frame))
    motionTags.resize(static_cast<size_t>(frame) + 1, false);
  motionTags[static_cast<size_t>(frame)] = moving;
}

void ConeBeamFramePars::resizeMotion(int count) { motionTags.resize(toSize(count), false); }

bool ConeBeamFramePars::hasMotion(int frame) const {
  return frame >= 0 && static_cast<size_t>(frame) < motionTags.size() && motionTags[static_cast<size_t>(frame)];
}

bool ConeBeamFramePars::hasAnyMotion() const {
  return std::find(motionTags.begin(), motionTags.end(), true) != motionTags.end();
}

std::vector<int> ConeBeamFramePars::motionFrames() const {
  std::vector<int> out;
  for (size_t i = 0; i < motionTags.size(); ++i)
    if (motionTags[i])
      out.push_back(static_cast<int>(i));
  return out;
}

// --- detector motion ---------------------------------------------------------------------------

void ConeBeamFramePars::resize(int frames) { detMotionPars.resize(6 * toSize(frames), 0.0); }

// Stores the matrix as the frame's six pose parameters, at offset 6 * frame; frames added to reach
// it get zeros. Affine parameters of the frame are left as they are.
void ConeBeamFramePars::setDetMatrix(int frame, Matrix4 const& m) {
  if (frame < 0)
    return;
  size_t const need = 6 * (static_cast<size_t>(frame) + 1);
  if (detMotionPars.size() < need)
    detMotionPars.resize(need, 0.0);
  Pose::matToEuler(m, detMotionPars.data() + 6 * static_cast<size_t>(frame));
}

// Writes the first n parameters of a frame: 0 to 5 are the pose, 6 to 11 the affine part. With n =
// 3 the other pose values keep their content, and values past the twelfth are ignored.
void ConeBeamFramePars::setDetPars(int frame, double const* values, int n) {
  if (frame < 0 || n < 1 || !values)
    return;
  size_t const base = 6 * static_cast<size_t>(frame);
  if (detMotionPars.size() < base + 6)
    detMotionPars.resize(base + 6, 0.0);
  int const nPose = std::min(n, 6);
  std::copy(values, values + nPose, detMotionPars.begin() + static_cast<std::ptrdiff_t>(base));
  // The affine table is not grown here, only by setAffineMode(). For a frame it does not cover,
  // the affine values are dropped while the pose values are still stored.
  if (n > 6 && detAffinePars.size() >= base + 6)
    std::copy(values + 6, values + 6 + std::min(n - 6, 6), detAffinePars.begin() + static_cast<std::ptrdiff_t>(base));
}

void ConeBeamFramePars::setDetPar(int frame, int index, double value) {
  if (frame < 0)
    return;
  size_t const base = 6 * static_cast<size_t>(frame);
  if (index >= 0 && index < 6) {
    if (detMotionPars.size() < base + 6)
      detMotionPars.resize(base + 6, 0.0);
    detMotionPars[base + static_cast<size_t>(index)] = value;
  } else if (index >= 6 && index < 12 && detAffinePars.size() >= base + 6) {
    detAffinePars[base + static_cast<size_t>(index - 6)] = value;
  }
}

// A frame outside the pose table reads as six zeros. Entries from 6 on are written only if the
// frame has affine parameters; otherwise they keep what the caller put there, so a caller asking
// for 12 has to preset them.
void ConeBeamFramePars::detPars(int frame, double* out, int n) const {
  if (!out || n < 1)
    return;
  bool const covered = frame >= 0 && detMotionPars.size() >= 6 * (static_cast<size_t>(frame) + 1);
  size_t const base = covered ? 6 * static_cast<size_t>(frame) : 0;
  for (int k = 0; k < std::min(n, 6); ++k)
    out[k] = covered ? detMotionPars[base + static_cast<size_t>(k)] : 0.0;
  if (n > 6 && covered && detAffinePars.size() >= base + 6)
    for (int k = 0; k < std::min(n - 6, 6); ++k)
      out[6 + k] = detAffinePars[base + static_cast<size_t>(k)];
}

// Switching on sizes the affine table to match the pose table of this moment, keeping values
// already there and filling up with zeros. Frames added to the pose table later are not covered
// until this is called again. Switching off discards the values.
void ConeBeamFramePars::setAffineMode(bool on) {
  if (on)
    detAffinePars.resize(detMotionPars.size(), 0.0);
  else
    detAffinePars.clear();
}

Matrix4 ConeBeamFramePars::detMatrix(int frame) const {
  if (frame < 0 || detMotionPars.size() < 6 * (static_cast<size_t>(frame) + 1))
    return Matrix4::Identity();
  size_t const base = 6 * static_cast<size_t>(frame);
  double const* p = detMotionPars.data() + base;
  // The choice is made per frame: one beyond the end of the affine table falls back to the pure
  // Euler pose.
  if (detAffinePars.size() < base + 6)
    return Pose::eulerToMat(p);
  double const* a = detAffinePars.data() + base;
  return Pose::affineToMat(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(p[3], p[4], p[5]),
                           Eigen::Vector3d(a[0], a[1], a[2]), Eigen::Vector3d(a[3], a[4], a[5]), false);
}

// Besides collecting the matrices this rewrites the motion tags: a frame is tagged exactly when
// one of its pose or affine parameters differs from zero, so tags set by other means are lost.
// frames and matrices are filled in parallel, in ascending frame order.
int ConeBeamFramePars::detMatrixAll(std::vector<int>& frames, std::vector<Matrix4>& matrices) {
  size_t const n = detMotionPars.size() / 6;
  motionTags.resize(n, false);
  frames.clear();
  matrices.clear();
  for (size_t f = 0; f < n; ++f) {
    bool moving = false;
    for (size_t k = 0; k < 6; ++k)
      moving = moving || detMotionPars[6 * f + k] != 0.0;
    if (detAffinePars.size() >= 6 * f + 6)
      for (size_t k = 0; k < 6; ++k)
        moving = moving || detAffinePars[6 * f + k] != 0.0;
    motionTags[f] = moving;
    if (moving) {
      frames.push_back(static_cast<int>(f));
      matrices.push_back(detMatrix(static_cast<int>(f)));
    }
  }
  return static_cast<int>(frames.size());
}

// --- parameter sets ----------------------------------------------------------------------------

Matrix4 ConeBeamFramePars::computeMat(double const* v, int entry) const {
  if (!affineMode())
    return Pose::eulerToMat(v + 6 * entry);
  double const* p = v + 12 * entry;
  return Pose::affineToMat(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(p[3], p[4], p[5]),
                           Eigen::Vector3d(p[6], p[7], p[8]), Eigen::Vector3d(p[9], p[10], p[11]), false);
}

// Counterpart of computeMat() with the same layout; in affine mode the four groups of three follow
// the order in which computeMat() passes them to affineToMat().
void ConeBeamFramePars::computePars(Matrix4 const& m, double* v, int entry) const {
  if (!affineMode()) {
    Pose::matToEuler(m, v + 6 * entry);
    return;
  }
  Eigen::Vector3d t, a, s, h;
  Pose::matToAffine(m, t, a, s, h, false);
  double* p = v + 12 * entry;
  for (int k = 0; k < 3; ++k) {
    p[k] = t[k];
    p[3 + k] = a[k];
    p[6 + k] = s[k];
    p[9 + k] = h[k];
  }
}

// --- split rotation ----------------------------------------------------------------------------

void ConeBeamFramePars::setSplitAngle(int frame, double angle) {
  if (frame < 0)
    return;
  if (splitAngles.size() <= static_cast<size_t>(frame))
    splitAngles.resize(static_cast<size_t>(frame) + 1, 0.0);
  splitAngles[static_cast<size_t>(frame)] = angle;
}

double ConeBeamFramePars::splitAngle(int frame) const {
  if (frame < 0 || static_cast<size_t>(frame) >= splitAngles.size())
    return 0.0;
  return splitAngles[static_cast<size_t>(frame)];
}

Matrix4 ConeBeamFramePars::detMatrix2(int frame) const {
  // A frame without an angle has angle 0, so it gets the identity like an explicit 0.
  Matrix4 const T = Pose::translation(splitCenter);
  Matrix4 const R = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(splitAngle(frame), 0, 0));
  // Surrounding the rotation with the translation and its inverse makes it turn about a point
  // given by splitCenter; with a zero splitCenter the result is R itself.
  return T.inverse() * R * T;
}

// --- clearing ----------------------------------------------------------------------------------

void ConeBeamFramePars::clear() {
  // The parameter tables are zeroed but keep their size, so the number of frames survives a clear.
  std::fill(detMotionPars.begin(), detMotionPars.end(), 0.0);
  std::fill(detAffinePars.begin(), detAffinePars.end(), 0.0);
  std::fill(splitAngles.begin(), splitAngles.end(), 0.0);
  // The tags alternate between two states. If there are any they are dropped, and a further call,
  // which finds none, marks each frame of the pose table instead.
  if (!motionTags.empty()) {
    motionTags.clear();
  } else {
    motionTags.assign(detMotionPars.size() / 6, true);
    if (!motionTags.empty())
      Log::info(kCat, "Marked all frames.");
  }
  clearIso();
}

void ConeBeamFramePars::clearIso() {
  isoZoneStarts.clear();
  isoMatrices.clear();
  isoRelativeMatrices.clear();
  isoBlockRanges.clear();
  isoReferenceZone.clear();
}

// --- iso zones ---------------------------------------------------------------------------------

int ConeBeamFramePars::zoneOf(int frame) const {
  size_t const n = std::min(isoMatrices.size(), isoZoneStarts.size());
  int best = -1;
  for (size_t i = 0; i < n; ++i)
    if (isoZoneStarts[i] <= frame && (best < 0 || isoZoneStarts[i] > isoZoneStarts[static_cast<size_t>(best)]))
      best = static_cast<int>(i);
  return best;
}

// Gives frame b alone the matrix m. A zone lasts until the next one starts, so a second zone at b
// + 1 has to restore the matrix that was in force. With zones 0:A and 10:B, setting frame 4 leaves
// 0:A, 4:m, 5:A, 10:B.
void ConeBeamFramePars::setIsoMatrix(int b, Matrix4 const& m) {
  // Keep the two tables parallel even if a caller edited one of them.
  size_t const n = std::min(isoZoneStarts.size(), isoMatrices.size());
  isoZoneStarts.resize(n);
  isoMatrices.resize(n);
  int e = -1, d = -1;
  for (size_t i = 0; i < n; ++i) {
    if (isoZoneStarts[i] == b)
      e = static_cast<int>(i);
    if (isoZoneStarts[i] == b + 1)
      d = static_cast<int>(i);
  }
  auto insertAt = [this](size_t pos, int start, Matrix4 const& mat) {
    isoZoneStarts.insert(isoZoneStarts.begin() + static_cast<std::ptrdiff_t>(pos), start);
    isoMatrices.insert(isoMatrices.begin() + static_cast<std::ptrdiff_t>(pos), mat);
  };
  // If b and b + 1 both start zones already, frame b is isolated and replacing its matrix is
  // enough. If only b does, its old matrix moves on to b + 1 for the rest of the zone; if only b +
  // 1 does, just the zone for b is missing.
  if (e >= 0 && d >= 0) {
    isoMatrices[static_cast<size_t>(e)] = m;
  } else if (e >= 0) {
    Matrix4 const old = isoMatrices[static_cast<size_t>(e)];
    isoMatrices[static_cast<size_t>(e)] = m;
    insertAt(static_cast<size_t>(e) + 1, b + 1, old);
  } else if (d >= 0) {
    insertAt(static_cast<size_t>(d), b, m);
  } else {
    // K follows the matrix in force just before b and is the identity if no zone starts earlier.
    // The scan stops at the first start after b, so it needs the starts in ascending order.
    Matrix4 K = Matrix4::Identity();
    for (size_t i = 0; i < isoZoneStarts.size(); ++i) {
      if (isoZoneStarts[i] > b) {
        insertAt(i, b, m);
        insertAt(i + 1, b + 1, K);
        return;
      }
      K = isoMatrices[i];
    }
    insertAt(isoZoneStarts.size(), b, m);
    insertAt(isoZoneStarts.size(), b + 1, K);
  }
}

// Changes the zone that starts exactly at a, or appends a new one at the end without sorting. With
// compose, m is multiplied on the right of the existing matrix; for a new zone compose makes no
// difference.
void ConeBeamFramePars::addIsoMatrix(int a, Matrix4 const& m, bool compose, Matrix4 const* relative) {
  auto const it = std::find(isoZoneStarts.begin(), isoZoneStarts.end(), a);
  if (it != isoZoneStarts.end()) {
    size_t const i = static_cast<size_t>(it - isoZoneStarts.begin());
    if (i < isoMatrices.size())
      isoMatrices[i] = compose ? (isoMatrices[i] * m).eval() : m;
    if (relative && i < isoRelativeMatrices.size())
      isoRelativeMatrices[i] = *relative;
    return;
  }
  isoZoneStarts.push_back(a);
  isoMatrices.push_back(m);
  if (relative)
    isoRelativeMatrices.push_back(*relative);
}

void ConeBeamFramePars::removeIsoMatrix(int a) {
  auto const it = std::find(isoZoneStarts.begin(), isoZoneStarts.end(), a);
  if (it == isoZoneStarts.end())
    return;
  size_t const i = static_cast<size_t>(it - isoZoneStarts.begin());
  // A start without a matrix has no effect on other zones, so only the start goes.
  if (i >= isoMatrices.size()) {
    isoZoneStarts.erase(it);
    return;
  }
  // Takes the zone's own step out of the later zones. Each matrix is its step times the matrix
  // before it, so multiplying by D cancels zone i and puts zone i - 1 in its place. With pure
  // shifts of 1, 3 and 6, removing the second gives D = -2 and the third becomes 4, still 3 beyond
  // the first.
  Matrix4 const D = i == 0 ? isoMatrices[0].inverse().eval() : (isoMatrices[i].inverse() * isoMatrices[i - 1]).eval();
  for (size_t j = i + 1; j < isoMatrices.size(); ++j)
    isoMatrices[j] = isoMatrices[j] * D;
  isoZoneStarts.erase(it);
  isoMatrices.erase(isoMatrices.begin() + static_cast<std::ptrdiff_t>(i));
}

void ConeBeamFramePars::setIsoReferenceZone(int first, int count) {
  isoReferenceZone.clear();
  if (count > 0)
    isoReferenceZone = {first, first + count - 1};
}

Matrix4 ConeBeamFramePars::trackedPose(int f) const {
  if (trackingSequences.empty())
    return Matrix4::Identity();
  size_t const c = trackingFirstFrames.size();
  size_t k = 0;
  // Slot i serves the frames up to the start of slot i + 1, and the last slot serves the rest.
  // With first frames 0, 100 and 250, frame 99 uses slot 0, frame 100 slot 1 and frame 250 slot 2.
  // This needs ascending first frames.
  if (c > 1) {
    k = c - 1;
    for (size_t i = 0; i + 1 < c; ++i)
      if (f < trackingFirstFrames[i + 1]) {
        k = i;
        break;
      }
  }
  if (k >= trackingSequences.size() || !trackingSequences[k])
    return Matrix4::Identity();  // an empty slot tracks nothing
  TrackingSequence const& seq = *trackingSequences[k];
  // Timestamps are looked up by the frame number of the whole set, whereas the fallback below
  // counts from the slot's first frame: frame 130 of a slot starting at 100 reads entry 30.
  if (seq.hasTimestamps() && static_cast<size_t>(f) < trackingTimestamps.size())
    return seq.matrix(trackingTimestamps[static_cast<size_t>(f)]);
  int const first = k < c ? trackingFirstFrames[k] : 0;
  return seq.matrix(f - first);
}

Matrix4 ConeBeamFramePars::isoMatrix(int f) const {
  if (f < 0)
    return Matrix4::Identity();
  Matrix4 const T = trackedPose(f);
  // Frames of the reference zone follow the tracking alone, without a zone matrix. This holds only
  // while no block ranges are defined; with ranges, the reference zone has a matrix like other
  // zones and serves as a fixed point in setIsoPars().
  if (isoReferenceZone.size() == 2 && isoBlockRanges.empty() && f >= isoReferenceZone[0] && f <= isoReferenceZone[1])
    return T;
  return T * isoMat(f);
}

Matrix4 ConeBeamFramePars::isoMat(int f) const {
  if (f < 0 || !useIsoMatrices)
    return Matrix4::Identity();
  int const z = zoneOf(f);
  return z < 0 ? Matrix4::Identity() : isoMatrices[static_cast<size_t>(z)];
}

// Both tables are copied whole, so they can differ in length; only the returned number of leading
// entries forms valid pairs.
int ConeBeamFramePars::isoMatrixAll(std::vector<Matrix4>& matrices, std::vector<int>& starts) const {
  matrices = isoMatrices;
  starts = isoZoneStarts;
  return static_cast<int>(std::min(matrices.size(), starts.size()));
}

int ConeBeamFramePars::isoMatrixCount() const {
  return static_cast<int>(blockIsoMode() ? isoBlockRanges.size() : isoMatrices.size());
}

// The caller provides room for isoMatrixCount() sets of 6 or 12 values. In block mode there is one
// set per block range, taken from the zone that starts at the block's first frame, and zones
// between blocks are not reported.
void ConeBeamFramePars::isoMatrixParsAll(double* values) const {
  if (!values)
    return;
  if (!blockIsoMode()) {
    for (size_t j = 0; j < isoMatrices.size(); ++j)
      computePars(isoMatrices[j], values, static_cast<int>(j));
    return;
  }
  for (size_t i = 0; i < isoBlockRanges.size(); ++i) {
    auto const it = std::find(isoZoneStarts.begin(), isoZoneStarts.end(), isoBlockRanges[i].first);
    size_t const k = static_cast<size_t>(it - isoZoneStarts.begin());
    // A block whose first frame starts no zone has the identity as its parameter set.
    computePars(it != isoZoneStarts.end() && k < isoMatrices.size() ? isoMatrices[k] : Matrix4::Identity(), values,
                static_cast<int>(i));
  }
}

void ConeBeamFramePars::setIsoPars(int valueCount, double const* values) {
  if (!values || valueCount <= 0)
    return;
  // The integer division drops an incomplete last set, and sets beyond the number of matrices are
  // ignored.
  int const count = std::min(isoMatrixCount(), valueCount / parameterSetSize());
  if (!blockIsoMode()) {
    for (int i = 0; i < count && static_cast<size_t>(i) < isoMatrices.size(); ++i)
      isoMatrices[static_cast<size_t>(i)] = computeMat(values, i);
    return;
  }
  // In block mode the values fix only the blocks, and the zones between have to follow. cur is the
  // matrix reached by chaining relative steps, and steps collects those taken since the last fixed
  // zone. Once a fixed zone is reached, the gap between cur and its target is spread over these
  // steps.
  Matrix4 cur = Matrix4::Identity();
  std::vector<Matrix4> steps;
  int next = 0;
  size_t const zones = std::min(isoMatrices.size(), isoZoneStarts.size());
  for (size_t j = 0; j < zones; ++j) {
    Matrix4 const rel = j < isoRelativeMatrices.size() ? isoRelativeMatrices[j] : Matrix4::Identity();
    steps.push_back(rel);
    cur = rel * cur;
    std::optional<Matrix4> target;
    // The reference zone keeps its present matrix and uses up no parameter set. The sets are
    // matched to the blocks in order, since next moves on only when a zone starts at the current
    // block.
    if (isoReferenceZone.size() == 2 && isoZoneStarts[j] == isoReferenceZone[0]) {
      target = isoMatrices[j];
    } else if (next < count && isoZoneStarts[j] == isoBlockRanges[static_cast<size_t>(next)].first) {
      target = computeMat(values, next);
      ++next;
    }
    if (target) {
      // With a single step there is no zone in between to adjust, and the target itself is stored
      // at the end of the pass.
      long const n = static_cast<long>(steps.size());
      if (n >= 2) {
        Matrix4 const correction = cur.inverse() * *target;
        std::vector<Matrix4> const adjusted = Pose::distributeMotion2(steps, correction);
        // Index of the last fixed zone, or -1 if there was none, in which case the chain starts
        // from the identity. With fixed zones 2 and 5, steps holds those of zones 3, 4 and 5, so
        // j0 is 2 and the loop rewrites zones 3 and 4.
        long const j0 = static_cast<long>(j) - n;
        Matrix4 base = j0 >= 0 ? isoMatrices[static_cast<size_t>(j0)] : Matrix4::Identity();
        for (long m = 0; m + 1 < n && static_cast<size_t>(m) < adjusted.size(); ++m) {
          base = adjusted[static_cast<size_t>(m)] * base;
          isoMatrices[static_cast<size_t>(j0 + 1 + m)] = base;
        }
      }
      // Chaining restarts from the exact target, so zones after the last fixed one keep their
      // relative steps on top of it.
      cur = *target;
      steps.clear();
    }
    isoMatrices[j] = cur;
  }
}

int ConeBeamFramePars::defineBlocks(int minSize) {
  // Read before the ranges are cleared, because in block mode isoMatrixCount() counts those
  // ranges. It decides below whether blocks become new identity zones or ranges over the existing
  // zones.
  int const z = isoMatrixCount();
  if (z > 0)
    isoBlockRanges.clear();
  int const N = static_cast<int>(motionTags.size());
  std::vector<std::pair<int, int>> blocks;  // (start, length)
  bool open = false;
  int s = 0, l = 0;
  int largestStart = 0, largestLength = 0;
  // A tag at frame i separates it from frame i - 1, so the first untagged frame after a gap opens
  // a block that includes its predecessor. Tags 0,0,1,1,0,0 give the blocks (0, 2) and (3, 3) as
  // start and length. The tag of frame 0 has no effect, and the extra round at i == N closes the
  // last block.
  for (int i = 0; i <= N; ++i) {
    if (i == N || (i > 0 && motionTags[static_cast<size_t>(i)])) {
      if (open) {
        blocks.emplace_back(s, l);
        // The strict comparison lets the earliest of equally long blocks count as the largest.
        if (l > largestLength) {
          largestStart = s;
          largestLength = l;
        }
        open = false;
      }
    } else if (i == 0) {
      if (open) {
        ++l;
      } else {
        open = true;
        s = 0;
        l = 1;
      }
    } else {
      if (open) {
        ++l;
      } else {
        open = true;
        s = i - 1;
        l = 2;
      }
    }
  }
  Log::info(kCat, "All blocks without motion > {}:", minSize);
  int inBlocks = 0;
  for (auto const& [bs, bl] : blocks) {
    if (bl <= minSize)
      continue;
    Log::info(kCat, "{} - {}, size {}", bs, bs + bl - 1, bl);
    inBlocks += bl;
    // The largest block is the one the others are aligned to, so it gets neither a zone nor a
    // range.
    if (bs == largestStart)
      continue;
    if (z < 1)
      addIsoMatrix(bs, Matrix4::Identity(), false, nullptr);
    else
      isoBlockRanges.emplace_back(bs, bs + bl - 1);
  }
  Log::info(kCat, "Largest block without motion starting at {}, size {}", largestStart, largestLength);
  if (!blocks.empty() && blocks.front().first != largestStart)
    setIsoReferenceZone(largestStart, largestLength);
  Log::info(kCat, "{} of {} are not in blocks.", N - inBlocks, N);
  // The tags are rewritten with another meaning: set for each frame outside the blocks longer than
  // minSize. With minSize 2 the tags 0,0,1,1,0,0 become 1,1,1,0,0,0, as the block of length 2 is
  // too short. A second call therefore starts from different input.
  size_t b = 0;
  for (int j = 0; j < N; ++j) {
    if (!blocks.empty() && b + 1 < blocks.size() && j >= blocks[b].first + blocks[b].second)
      ++b;
    bool const inside = !blocks.empty() && j >= blocks[b].first && j < blocks[b].first + blocks[b].second &&
                        blocks[b].second > minSize;
    motionTags[static_cast<size_t>(j)] = !inside;
  }
  // Counts the blocks of every length, including the short ones and the largest.
  return static_cast<int>(blocks.size());
}

// --- tracking ----------------------------------------------------------------------------------

void ConeBeamFramePars::setTrackingSequence(std::unique_ptr<TrackingSequence> sequence, int slot, int firstFrame) {
  if (slot < 0)
    return;
  size_t const k = static_cast<size_t>(slot);
  if (trackingSequences.size() < k + 1)
    trackingSequences.resize(k + 1);
  if (trackingFirstFrames.size() < k + 1)
    trackingFirstFrames.resize(k + 1, 0);
  trackingSequences[k] = std::move(sequence);
  trackingFirstFrames[k] = firstFrame;
  // Storing null empties a slot, and empty slots at the end are removed. Their first frames stay,
  // so trackedPose() still assigns those frames to the missing slot and returns the identity
  // instead of extending the slot before.
  while (!trackingSequences.empty() && !trackingSequences.back())
    trackingSequences.pop_back();
}

void ConeBeamFramePars::setTrackingDelayAndRegistration(double delay, Matrix4 const& R, int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= trackingSequences.size() || !trackingSequences[static_cast<size_t>(slot)])
    return;
  // The average pose comes from slot 0; without a sequence there, there is nothing to calibrate against.
  if (!trackingSequences[0])
    return;
  TrackingSequence& S = *trackingSequences[static_cast<size_t>(slot)];
  S.setTemporalOffset(delay);
  // Both are reset first so that, for slot 0, the average below is taken without an earlier
  // calibration or registration.
  S.setCalibration(Matrix4::Identity());
  S.setRegistration(Matrix4::Identity());
  bool const useTimestamps = !trackingTimestamps.empty() && S.hasTimestamps();
  TrackingSequence& F = *trackingSequences[0];
  Matrix4 const keptRegistration = F.registration();
  Matrix4 const keptCalibration = F.calibration();
  // For another slot, slot 0 is only borrowed: its registration and calibration are set to the
  // identity for the averaging and put back on every way out. For slot 0 itself the guard is
  // dismissed, as it would undo the new values set at the end.
  auto restore = Utils::makeScopeGuard([&] {
    F.setRegistration(keptRegistration);
    F.setCalibration(keptCalibration);
  });
  if (slot != 0) {
    F.setRegistration(Matrix4::Identity());
    F.setCalibration(Matrix4::Identity());
  } else {
    restore.dismiss();
  }
  int count = F.size();
  if (useTimestamps)
    count = std::min(count, static_cast<int>(trackingTimestamps.size()));
  Matrix4 const A = Pose::computeAveragePose(0, count, [&](int i) {
    return useTimestamps ? F.matrix(trackingTimestamps[static_cast<size_t>(i)]) : F.matrix(i);
  });
  // A times this calibration is R, and R.inverse() times that is the identity. For an identity R
  // the registration stays at the identity set above.
  S.setCalibration(A.inverse() * R);
  if (!isIdentity(R))
    S.setRegistration(R.inverse());
}

TrackingSequence* ConeBeamFramePars::tracking(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= trackingSequences.size())
    return nullptr;
  return trackingSequences[static_cast<size_t>(slot)].get();
}

TrackingSequence const* ConeBeamFramePars::tracking(int slot) const {
  return const_cast<ConeBeamFramePars*>(this)->tracking(slot);
}

void ConeBeamFramePars::clearTracking() {
  trackingSequences.clear();
  trackingFirstFrames.clear();
  trackingTimestamps.clear();
}

// --- parameter files ---------------------------------------------------------------------------

bool ConeBeamFramePars::save(std::string const& folder) const {
  if (folder.empty()) {
    Log::error(kCat, "Cannot save frame parameters: no folder given.");
    return false;
  }
  bool ok = true;
  // A failed write is noted in ok but does not stop the others, so a false result can still leave
  // some of the files written. Empty tables write no file, and an object without data saves
  // successfully.
  auto write = [&](char const* file, std::string const& content) {
    std::string const path = Filesystem::joinPath(folder, file);
    if (Filesystem::writeFileAtomic(path, content))
      return true;
    Log::error(kCat, "Could not write {}", path);
    ok = false;
    return false;
  };
  if (!motionTags.empty()) {
    std::string text;
    for (bool t : motionTags)
      text += t ? "1\n" : "0\n";
    if (write(kMotionDetectedFile, text))
      Log::info(kCat, "Saved motion detected frame numbers.");
  }
  if (!detMotionPars.empty()) {
    std::string text;
    for (size_t i = 0; i < detMotionPars.size(); ++i) {
      text += String::formatNumber(detMotionPars[i]);
      text += (i % 6 == 5 || i + 1 == detMotionPars.size()) ? "\n" : " ";
    }
    if (write(kMotionDetParsFile, text))
      Log::info(kCat, "Saved detector motion parameters.");
  }
  size_t const zones = std::min(isoZoneStarts.size(), isoMatrices.size());
  if (zones > 0) {
    std::string text;
    for (size_t z = 0; z < zones; ++z) {
      text += String::formatNumber(isoZoneStarts[z]);
      text += ' ';
      // Column by column, after the start frame: 17 values per zone, the grouping and order that
      // load() expects.
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
          text += String::formatNumber(isoMatrices[z](r, c));
          text += ' ';
        }
      text += '\n';
    }
    if (write(kIsoMatricesFile, text))
      Log::info(kCat, "Saved {} iso matrices.", zones);
  }
  return ok;
}

// Works in two phases: the files are parsed into local tables first, and members change only after
// all of them were accepted. A bad value in one file thus leaves the whole object untouched.
// Absent files are skipped, but at least one must be found.
bool ConeBeamFramePars::load(std::string const& folder) {
  size_t const v = detMotionPars.size();
  size_t const n = v / 6;
  bool ok = true;
  bool found = false;

  // Reads a whole file into whitespace-separated tokens; nullopt when absent or unreadable.
  auto tokensOf = [&](char const* file, std::string& path) -> std::optional<std::vector<std::string>> {
    path = Filesystem::joinPath(folder, file);
    if (!Filesystem::isFile(path)) {
      Log::info(kCat, "{} not found, skipped.", path);
      return std::nullopt;
    }
    found = true;
    auto text = Filesystem::readText(path);
    if (!text) {
      Log::error(kCat, "Could not read {}", path);
      ok = false;
      return std::nullopt;
    }
    return String::splitAny(*text, " \t\r\n", true);
  };

  std::optional<std::vector<bool>> tags;
  std::optional<std::vector<double>> pars;
  std::optional<std::pair<std::vector<int>, std::vector<Matrix4>>> zones;
  std::string path;

  // The tag and parameter files carry no frame count, so without at least one frame in the pose
  // table they are not even looked for.
  if (v >= 6) {
    if (auto tokens = tokensOf(kMotionDetectedFile, path)) {
      // Fewer values than frames leave the remaining frames untagged.
      std::vector<bool> t(n, false);
      for (size_t i = 0; i < n && i < tokens->size(); ++i) {
        auto const value = String::parseNumber<int>((*tokens)[i]);
        if (!value || (*value != 0 && *value != 1)) {
          Log::error(kCat, "{}: value {} is not 0 or 1 ('{}')", path, i + 1, (*tokens)[i]);
          ok = false;
          break;
        }
        t[i] = *value == 1;
      }
      tags = std::move(t);
    }
    if (auto tokens = tokensOf(kMotionDetParsFile, path)) {
      std::vector<double> p(6 * n, 0.0);
      // Unlike tags, missing pose values are an error, since a partly filled frame has no meaning;
      // surplus values only cause a warning.
      if (tokens->size() < 6 * n) {
        Log::error(kCat, "{} holds {} values, {} needed for {} frames", path, tokens->size(), 6 * n, n);
        ok = false;
      }
      for (size_t i = 0; ok && i < 6 * n; ++i) {
        auto const value = String::parseNumber<double>((*tokens)[i]);
        if (!value) {
          Log::error(kCat, "{}: value {} is not a number ('{}')", path, i + 1, (*tokens)[i]);
          ok = false;
        } else {
          p[i] = *value;
        }
      }
      if (ok && tokens->size() > 6 * n)
        Log::warn(kCat, "{} holds {} values; only the first {} for {} frames are used", path, tokens->size(), 6 * n,
                  n);
      pars = std::move(p);
    }
  }
  if (auto tokens = tokensOf(kIsoMatricesFile, path)) {
    std::vector<int> starts;
    std::vector<Matrix4> matrices;
    if (tokens->size() % 17 != 0) {
      Log::error(kCat, "{}: the last iso matrix is incomplete ({} values after {} complete zones)", path,
                 tokens->size() % 17, tokens->size() / 17);
      ok = false;
    }
    // Zone z occupies the tokens from 17 * z on. A file without tokens gives zero zones, which
    // then replace the existing ones with none.
    for (size_t z = 0; ok && z < tokens->size() / 17; ++z) {
      auto const start = String::parseNumber<int>((*tokens)[17 * z]);
      if (!start || *start < 0) {
        Log::error(kCat, "{}: zone {} has an invalid start frame '{}'", path, z + 1, (*tokens)[17 * z]);
        ok = false;
        break;
      }
      Matrix4 m;
      for (int k = 0; ok && k < 16; ++k) {
        auto const value = String::parseNumber<double>((*tokens)[17 * z + 1 + static_cast<size_t>(k)]);
        if (!value) {
          Log::error(kCat, "{}: zone {} holds a value that is not a number ('{}')", path, z + 1,
                     (*tokens)[17 * z + 1 + static_cast<size_t>(k)]);
          ok = false;
        } else {
          // Column-major as in save(): k = 5 goes to row 1, column 1, and k = 12 to row 0, column
          // 3.
          m(k % 4, k / 4) = *value;
        }
      }
      starts.push_back(*start);
      matrices.push_back(m);
    }
    zones.emplace(std::move(starts), std::move(matrices));
  }

  if (!found) {
    Log::error(kCat, "No frame parameter files found in {}", folder);
    return false;
  }
  if (!ok)
    return false;  // nothing applied

  if (tags) {
    motionTags = std::move(*tags);
    Log::info(kCat, "Loaded motion detected frame numbers.");
  }
  if (pars) {
    // pars holds 6 * n values with n = v / 6, so the copy cannot run past the end of the pose
    // table.
    std::copy(pars->begin(), pars->end(), detMotionPars.begin());
    Log::info(kCat, "Loaded detector motion parameters.");
  }
  if (zones) {
    isoZoneStarts = std::move(zones->first);
    isoMatrices = std::move(zones->second);
    isoRelativeMatrices.clear();
    // The steps are not stored in the file and are rebuilt so that each, multiplied by the matrix
    // before it, gives its zone's matrix, as the chaining in setIsoPars() needs. Pure shifts of 2
    // and 5 give the steps 2 and 3.
    for (size_t i = 0; i < isoMatrices.size(); ++i)
      isoRelativeMatrices.push_back(i == 0 ? isoMatrices[0] : (isoMatrices[i] * isoMatrices[i - 1].inverse()).eval());
    Log::info(kCat, "Loaded {} iso matrices.", isoMatrices.size());
  }
  return true;
}

}  // namespace Tessarin::CT
