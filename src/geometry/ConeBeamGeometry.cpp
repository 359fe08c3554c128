/*
 * Turns the scalar parameter block and optional per-frame data into world-to-eye and world-to-clip
 * matrices for each frame of a cone-beam scan. modelMatrixImpl does the central work: it picks a
 * stored or a parametric frame pose, wraps the motion around it and appends the iso-matrices;
 * matrix() then puts a projection in front, and the conversion methods reuse the same product.
 * Nothing is cached, so a changed field takes effect on the next call. The per-frame lists may be
 * shorter than the scan, in which case later frames fall back to parametric values or identity.
 * The matrix methods divide by distances and sizes without testing them; checkParameters reports
 * such values to the caller.
 */
#include "geometry/ConeBeamGeometry.h"

#include <Eigen/LU>

#include <cmath>
#include <numbers>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCat = "CT.ConeBeamGeometry";
// Degrees times kDeg gives radians; redundantFrame divides by it to get back to degrees.
constexpr double kDeg = std::numbers::pi / 180.0;

using Matrix4 = Eigen::Matrix4d;

Matrix4 T(double x, double y, double z) { return Pose::translation(Eigen::Vector3d(x, y, z)); }

// Rotation about z in degrees, counter-clockwise: Rz(90) takes +x to +y.
Matrix4 Rz(double deg) {
  Matrix4 m = Matrix4::Identity();
  double const c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  m(0, 0) = c;
  m(0, 1) = -s;
  m(1, 0) = s;
  m(1, 1) = c;
  return m;
}

// Eye x = -world x, eye y = world z, eye z = world y.
Matrix4 axisChange() {
  // The determinant is +1, so this is a proper rotation and handedness is kept. A point (0, 750,
  // 0) on world +y lands at eye (0, 0, 750), the side of the source.
  Matrix4 b = Matrix4::Zero();
  b(0, 0) = -1;
  b(1, 2) = 1;
  b(2, 1) = 1;
  b(3, 3) = 1;
  return b;
}

bool isZeroCentre(Eigen::Vector3d const& c) { return (c.array().abs() <= 1e-12).all(); }

// Distance of two angles on the circle, in [0, 180].
double angularDistance(double a, double b) {
  double d = std::fmod(std::abs(a - b), 360.0);
  // Takes the shorter way round: 350 and 10 differ by 340, which gives 20.
  return std::min(d, 360.0 - d);
}

}  // namespace

// Entries follow the member order of ConeBeamParameters, because index i here names
// parameters()[i]. A reordering on one side has to be made on the other.
char const* const ConeBeamGeometry::m_parNames[17] = {
    "Source-Detector Distance", "Source-Patient Distance", "Detector Size X",          "Detector Size Y",
    "Detector Offset",          "Detector Rotation",       "Detector Shear X",         "Detector Shear Y",
    "Reconstruction Size",      "Reconstruction Offset X", "Reconstruction Offset Y",  "Reconstruction Offset Z",
    "Reconstruction Rotation X", "Reconstruction Rotation Y", "Start Angle",           "Angle Range",
    "Tilt Angle"};

ConeBeamGeometry::ConeBeamGeometry() { framePars.useIsoMatrices = true; }

char const* ConeBeamGeometry::parName(int i) {
  // The cast turns a negative index into a large unsigned value, so one comparison rejects both
  // ends.
  return static_cast<unsigned>(i) < 17u ? m_parNames[i] : nullptr;
}

void ConeBeamGeometry::configure(Properties const* p) {
  if (!p)
    return;
  p->param("sourceDetDistance", sourceDetDistance);
  p->param("sourcePatDistance", sourcePatDistance);
  p->param("detSizeX", detSizeX);
  p->param("detSizeY", detSizeY);
  p->param("detOffsetX", detOffsetX);
  // detOffsetY is consulted only when the detRotation lookup returns false, so the current key
  // wins if both are set. The old value goes into detRotation, and configuration() writes it back
  // under that name alone.
  if (!p->param("detRotation", detRotation) && p->param("detOffsetY", detRotation))
    Log::warn(kCat,
              "The deprecated detOffsetY is set. Please remove and replace with a combination of detRotation and "
              "reconOffsetZ");
  p->param("detShearX", detShearX);
  p->param("detShearY", detShearY);
  p->param("reconSize", reconSize);
  p->param("reconOffsetX", reconOffsetX);
  p->param("reconOffsetY", reconOffsetY);
  p->param("reconOffsetZ", reconOffsetZ);
  p->param("reconRotX", reconRotX);
  p->param("reconRotY", reconRotY);
  p->param("angleStart", angleStart);
  p->param("isoMatRotCtr", isoMatRotCtr);
  p->param("angleRange", angleRange);
  p->param("angleTilt", angleTilt);
  p->param("useMatrices", useMatrices);
  p->param("useFanBeam", useFanBeam);
  p->param("offsets", offsets);
  p->param("angles", angles);
}

// Writes the keys configure() reads, apart from the deprecated one. Stored matrices, frame
// records, frame numbers, framePars and useMotion are not part of the tree.
void ConeBeamGeometry::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("sourceDetDistance", sourceDetDistance);
  p->setParam("sourcePatDistance", sourcePatDistance);
  p->setParam("detSizeX", detSizeX);
  p->setParamAttributes("detSizeX", "min: 1");
  p->setParam("detSizeY", detSizeY);
  p->setParamAttributes("detSizeY", "min: 1");
  p->setParam("detOffsetX", detOffsetX);
  p->setParam("detRotation", detRotation);
  p->setParam("detShearX", detShearX);
  p->setParam("detShearY", detShearY);
  p->setParam("reconSize", reconSize);
  // 0 is no size: the reconstruction then takes a quarter of the source-detector distance.
  p->setParamAttributes("reconSize", "min: 1, unset: 0");
  p->setParam("reconOffsetX", reconOffsetX);
  p->setParam("reconOffsetY", reconOffsetY);
  p->setParam("reconOffsetZ", reconOffsetZ);
  p->setParam("reconRotX", reconRotX);
  p->setParam("reconRotY", reconRotY);
  p->setParam("angleStart", angleStart);
  p->setParam("isoMatRotCtr", isoMatRotCtr);
  p->setParam("angleRange", angleRange);
  p->setParam("angleTilt", angleTilt);
  p->setParam("useMatrices", useMatrices);
  p->setParam("useFanBeam", useFanBeam);
  // Switches, not counts, for an editor of the tree.
  p->setParamType("useMatrices", PropertiesDetail::Bool);
  p->setParamType("useFanBeam", PropertiesDetail::Bool);
  p->setParam("offsets", offsets);
  p->setParam("angles", angles);
}

// Splits m into the six iso parameters so that isoMatrix() rebuilds it. Three offsets and three
// angles can describe a rigid motion only, so scale or shear in m is not reproduced.
void ConeBeamGeometry::setIsoMatrix(Matrix4 const& m) {
  Matrix4 N = m;
  if (!isZeroCentre(isoMatRotCtr))
    N = Pose::translation(-isoMatRotCtr) * m * Pose::translation(isoMatRotCtr);
  Eigen::Matrix3d const R = N.block<3, 3>(0, 0);
  // The offset is applied before the rotation (M = R * T(o)), so the translation column has to be
  // rotated back. With a zero centre, a 90 degree z rotation and translation (0, 100, 0), o
  // becomes (100, 0, 0); isoMatrix() rotates it to (0, 100, 0) again.
  Eigen::Vector3d const o = R.inverse() * N.block<3, 1>(0, 3);
  Matrix4 decomposed = Matrix4::Identity();
  decomposed.block<3, 3>(0, 0) = R;
  decomposed.block<3, 1>(0, 3) = o;
  Eigen::Vector3d t, a;
  Pose::matToEuler(decomposed, t, a);
  reconOffsetX = t.x();
  reconOffsetY = t.y();
  reconOffsetZ = t.z();
  reconRotX = a.x();
  reconRotY = a.y();
  angleStart = a.z();
}

Matrix4 ConeBeamGeometry::isoMatrix() const {
  Eigen::Vector3d const o = isoOffset();
  Matrix4 m = Pose::eulerToMat(o, Eigen::Vector3d(reconRotX, reconRotY, angleStart));
  // Replaces the plain translation by R * o, the counterpart of the inverse rotation in
  // setIsoMatrix. Both sides must keep the same convention, or setting and reading back would
  // shift the volume.
  m.block<3, 1>(0, 3) = m.block<3, 3>(0, 0) * o;
  if (!isZeroCentre(isoMatRotCtr))
    m = Pose::translation(isoMatRotCtr) * m * Pose::translation(-isoMatRotCtr);
  return m;
}

// The offset is in the frame before the iso rotation, so it equals the translation column of
// isoMatrix() only when the rotation leaves it unchanged and isoMatRotCtr is zero.
void ConeBeamGeometry::setIsoOffset(Eigen::Vector3d const& offset) {
  reconOffsetX = offset.x();
  reconOffsetY = offset.y();
  reconOffsetZ = offset.z();
}

double ConeBeamGeometry::frameAngle(int i, int n) const {
  if (i >= 0 && static_cast<size_t>(i) < angles.size())
    return angles[static_cast<size_t>(i)];
  // Guards the division by n - 1; a single frame sits at angle 0.
  if (n < 2)
    return 0.0;
  // The range includes both ends: 360 degrees over 5 frames gives 0, 90, 180, 270 and 360, so the
  // last frame repeats the first direction.
  return angleRange * i / (n - 1);
}

int ConeBeamGeometry::acquisitionFrame(int i) const {
  if (i >= 0 && static_cast<size_t>(i) < frameNumbers.size())
    return frameNumbers[static_cast<size_t>(i)];
  return std::max(i, 0);
}

double ConeBeamGeometry::verticalShift(int i) const {
  // Value 5 of the nine-value record, so acquisition frame 2 reads index 23. A recorded shift
  // replaces the tilt term, while detShearY is added in both cases.
  size_t const idx = 9 * static_cast<size_t>(std::max(acquisitionFrame(i), 0)) + 5;
  double const r = idx < frameGeometryRecords.size() ? frameGeometryRecords[idx]
                                                     : std::tan(angleTilt * kDeg) * sourceDetDistance;
  return detShearY + r;
}

double ConeBeamGeometry::innerVerticalShift() const {
  // The shift at the iso-centre, scaled down from the detector by similar triangles: 60 mm with
  // SPD 750 and SDD 1500 gives 30 mm. It takes the first record for all frames and leaves
  // detShearY out.
  if (frameGeometryRecords.size() >= 6)
    return frameGeometryRecords[5] * sourcePatDistance / sourceDetDistance;
  return std::tan(angleTilt * kDeg) * sourcePatDistance;
}

Matrix4 ConeBeamGeometry::modelMatrixImpl(int i, int n, bool storedMatrices) const {
  size_t const fi = static_cast<size_t>(std::max(i, 0));
  Matrix4 P;
  // The choice is made per frame: a frame beyond the stored list uses the parametric product. A
  // stored matrix replaces that whole product, including the frame's entry in offsets.
  if (storedMatrices && fi < modelViewMatrices.size()) {
    P = modelViewMatrices[fi];
  } else {
    Matrix4 const O = fi < offsets.size() ? Pose::translation(offsets[fi]) : Matrix4::Identity();
    P = T(-detShearX / 2, -verticalShift(i) / 2, 0) * Rz(detRotation) * T(detOffsetX, innerVerticalShift(), 0) *
        axisChange() * Rz(frameAngle(i, n)) * O;
  }
  // Detector motion acts in the eye frame and so multiplies from the left; iso motion acts in the
  // iso frame and multiplies from the right. The two do not commute with P, so the sides matter.
  if (useMotion)
    P = framePars.detMatrix(i) * P * framePars.isoMatrix(i);
  if (fi < frameIsoMatrices.size())
    P = P * frameIsoMatrices[fi];
  // The shared iso-matrix stays rightmost; matricesToMotion and the two relative conversions rely
  // on this when they strip it with its inverse.
  return P * isoMatrix();
}

Matrix4 ConeBeamGeometry::modelMatrix(int i, int n) const { return modelMatrixImpl(i, n, useMatrices); }

Matrix4 ConeBeamGeometry::matrix(int i, int n) const {
  Matrix4 const MV = modelMatrix(i, n);
  size_t const fi = static_cast<size_t>(std::max(i, 0));
  // A stored projection is applied directly to the model matrix, without the shift by
  // sourcePatDistance used below.
  if (useMatrices && fi < projectionMatrices.size())
    return projectionMatrices[fi] * MV;
  double const s = reconSize == 0.0 ? sourceDetDistance * 0.25 : reconSize;
  // Half the space diagonal of the cube is kept clear, so the near plane stays in front of the
  // volume at any rotation. With SDD 1200, SPD 750 and reconSize 0, s is 300 and the near plane
  // lies at about 490.2.
  double const nearPlane = sourcePatDistance - std::sqrt(3.0) / 2.0 * s;
  double const farPlane = sourceDetDistance;
  double const sy = verticalShift(i);
  // Detector edges are scaled from the detector plane to the near plane. Width 400, shear 20, SDD
  // 1000 and near plane 500 give l = -90 and r = 110, hence F(0, 0) = 5 and F(0, 2) = 0.1.
  double const l = (detShearX - detSizeX / 2) * nearPlane / sourceDetDistance;
  double const r = (detShearX + detSizeX / 2) * nearPlane / sourceDetDistance;
  double const b = (sy - detSizeY / 2) * nearPlane / sourceDetDistance;
  double const tp = (sy + detSizeY / 2) * nearPlane / sourceDetDistance;
  Matrix4 F = Matrix4::Zero();
  F(0, 0) = 2 * nearPlane / (r - l);
  F(0, 2) = (r + l) / (r - l);
  F(1, 1) = 2 * nearPlane / (tp - b);
  F(1, 2) = (tp + b) / (tp - b);
  // OpenGL depth convention: the near plane maps to -1 and the far plane to +1 after division by w
  // = -z.
  F(2, 2) = -(farPlane + nearPlane) / (farPlane - nearPlane);
  F(2, 3) = -2 * farPlane * nearPlane / (farPlane - nearPlane);
  F(3, 2) = -1;
  // The half shears cancel the opposite half shears at the left end of the parametric model
  // matrix; the z shift moves the origin from the iso-centre to the source.
  return F * T(detShearX / 2, sy / 2, -sourcePatDistance) * MV;
}

Matrix4 ConeBeamGeometry::matrixWorldToNormalizedImage(int i, int n) const {
  Matrix4 m = matrix(i, n);
  m.row(1) *= -1.0;
  return m;
}

void ConeBeamGeometry::matricesToMotion() {
  // Old zones must go first, because modelMatrixImpl reads them through framePars.isoMatrix and
  // they would enter both S and Q.
  framePars.clearIso();
  Matrix4 const isoInverse = isoMatrix().inverse();
  Matrix4 const K =
      T(detShearX / 2, (std::tan(angleTilt * kDeg) * sourceDetDistance + detShearY) / 2, -sourcePatDistance);
  int const count = static_cast<int>(modelViewMatrices.size());
  // All frames are evaluated before the first zone is added: a zone added for frame i would otherwise
  // already act on frame i + 1 (zones cover the frames up to the next start). The per-frame iso-matrix is
  // taken off the right so that the zone reproduces the stored camera exactly.
  std::vector<Matrix4> motion;
  motion.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Matrix4 S = modelMatrixImpl(i, count, true) * isoInverse;
    Matrix4 Q = modelMatrixImpl(i, count, false) * isoInverse;
    if (static_cast<size_t>(i) < frameIsoMatrices.size()) {
      Matrix4 const frameIsoInverse = frameIsoMatrices[static_cast<size_t>(i)].inverse();
      S = S * frameIsoInverse;
      Q = Q * frameIsoInverse;
    }
    // Solves K * Q * motion = S. The parametric pose followed by this zone is then the inverse of
    // K times S, and the same translation in matrix() cancels that inverse. The zones act only
    // while useMotion is set.
    motion.push_back((K * Q).inverse() * S);
  }
  for (int i = 0; i < count; ++i)
    framePars.addIsoMatrix(i, motion[static_cast<size_t>(i)], false, nullptr);
  // With the flag left on, the stored matrices would still be used and the new zones applied on
  // top of them. Without stored matrices the flag is unchanged.
  if (count > 0)
    useMatrices = false;
}

// Rewrites a motion m applied on the eye side as the equivalent one just left of isoMatrix(): W *
// result = m * W. The frame's current motion is part of W, so the result depends on the state of
// framePars.
Matrix4 ConeBeamGeometry::relativeDetectorToIso(int i, int n, Matrix4 const& m) const {
  Matrix4 const W = modelMatrix(i, n) * isoMatrix().inverse();
  return W.inverse() * m * W;
}

// Inverse of relativeDetectorToIso for the same frame, frame count and geometry state.
Matrix4 ConeBeamGeometry::isoToRelativeDetector(int i, int n, Matrix4 const& m) const {
  Matrix4 const W = modelMatrix(i, n) * isoMatrix().inverse();
  return W * m * W.inverse();
}

Eigen::Vector2d ConeBeamGeometry::perpSourceProjectionToDetector() const {
  // A zero detector size has no normalised coordinates; the centre is the neutral answer.
  double const x = detSizeX != 0.0 ? 0.5 - detShearX / detSizeX : 0.5;
  double const y =
      detSizeY != 0.0 ? 0.5 - (std::tan(angleTilt * kDeg) * sourceDetDistance + detShearY) / detSizeY : 0.5;
  return {x, y};
}

int ConeBeamGeometry::redundantFrame(int k) const {
  int const N = static_cast<int>(angles.size());
  if (k < 0 || k >= N)
    return -1;
  // Builds the angle to look for. Frame 100 at 200 degrees looks for 380, reduced to 20; frames
  // 130 to 180 and those from 849 on look for their own angle.
  double a = angles[static_cast<size_t>(k)];
  if (k < 130)
    a += 180.0;
  if (k >= 181 && k <= 848)
    a += std::atan(detSizeX / sourceDetDistance) / kDeg;
  double const target = std::fmod(a, 360.0);
  auto segment = [](int f) { return f <= 155 ? 0 : (f <= 848 ? 1 : 2); };
  // Limits the search by the position of k. Up to 70 it looks from 849 on, and from 71 to 155 in
  // 156 to 848. Frames 181 to 848 accept the last segment or later frames of their own, and the
  // rest only their own segment. The gap of more than 10 frames keeps near neighbours from
  // matching.
  auto candidate = [&](int j) {
    if (k <= 70)
      return j >= 849;
    if (k <= 155)
      return j >= 156 && j <= 848;
    if (k >= 181 && k <= 848)
      return j >= 849 || (j >= 156 && j <= 848 && j > k + 10);
    return segment(j) == segment(k) && j >= k + 11;
  };
  int best = -1;
  // Only matches closer than one degree count. The strict comparison below keeps the lowest index
  // on a tie.
  double bestDiff = 1.0;
  for (int j = 0; j < N; ++j) {
    if (!candidate(j))
      continue;
    double const d = angularDistance(std::fmod(angles[static_cast<size_t>(j)], 360.0), target);
    if (d < bestDiff) {
      bestDiff = d;
      best = j;
    }
  }
  return (best >= 0 && bestDiff < 1.0) ? best : -1;
}

// Returns the first problem found. The distance is tested first because the default reconstruction
// size derives from it.
std::string ConeBeamGeometry::checkParameters() const {
  // Written as a negated comparison so that NaN, which fails every ordering test, is rejected here
  // too.
  if (!(sourceDetDistance > 0))
    return "the source-detector distance is not positive";
  if (!(detSizeX > 0) || !(detSizeY > 0))
    return "the detector size is not positive";
  double const s = reconSize == 0.0 ? sourceDetDistance * 0.25 : reconSize;
  if (!(sourcePatDistance - std::sqrt(3.0) / 2.0 * s > 0))
    return "the reconstruction volume reaches the source (near plane not in front of it)";
  if (!(sourcePatDistance - std::sqrt(3.0) / 2.0 * s < sourceDetDistance))
    return "the near plane lies beyond the detector";
  // Catches what the range checks let through, such as a NaN angle or an infinite offset.
  for (double v : {sourceDetDistance, sourcePatDistance, detSizeX, detSizeY, detOffsetX, detRotation, detShearX,
                   detShearY, reconSize, reconOffsetX, reconOffsetY, reconOffsetZ, reconRotX, reconRotY, angleStart,
                   angleRange, angleTilt})
    if (!std::isfinite(v))
      return "a parameter is not finite";
  return {};
}

}  // namespace Tessarin::CT
