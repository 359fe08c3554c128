/*
 * Computes the geometry of each frame on a circular trajectory as projection times model-view,
 * with the frame's persistent index setting the angle. The opposite direction is covered twice:
 * legacy settings are converted in closed form, and an existing set is fitted by recovering the
 * detector offset, the rotation axis, the distances and finally the angles. The fit depends on its
 * order, because later steps call modelView(), which reads the parameters stored by earlier ones.
 * A helper chooses between conversion, copy and fit from the set's metadata.
 */
#include "geometry/ParametricGeometryGenerator.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>
#include <vector>

#include "Core/Log.h"
#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ApproxEqual.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCat = "CT.ParametricGeometryGenerator";
constexpr double kDeg = std::numbers::pi / 180.0;

Eigen::Matrix4d rotZ(double deg) { return Pose::rotationZ(deg); }
using Pose::translation;

/// World (x, y, z) to (-x, z, y).
Eigen::Matrix4d axisChange() {
  // The determinant is +1, so this is a pure rotation; it turns the world's z, the rotation axis,
  // into the view's vertical y.
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m(0, 0) = -1;
  m(1, 2) = 1;
  m(2, 1) = 1;
  m(3, 3) = 1;
  return m;
}

/// Difference reduced to (-180, 180].
double wrapDeg(double d) {
  // fmod keeps the sign of its argument, so both ends need folding: 350 becomes -10, -350 becomes
  // 10, and -180 becomes 180.
  d = std::fmod(d, 360.0);
  if (d > 180.0)
    d -= 360.0;
  if (d <= -180.0)
    d += 360.0;
  return d;
}

double frameAngle(double range, Eigen::Vector2i const& indexAndRange) {
  // Dividing by N - 1 lets the last frame reach the full range: 200 degrees over 101 frames puts
  // index 50 at 100 degrees. Fewer than two frames would divide by zero or less.
  return indexAndRange.y() < 2 ? 0.0 : range * indexAndRange.x() / (indexAndRange.y() - 1);
}

}  // namespace

Eigen::Matrix4d ParametricGeometryGenerator::modelView(double thetaDeg) const {
  Eigen::Vector2d const sh = p_detShear.value();
  double const xs = p_detSrcXShift.value();
  double const rho = p_detRotation.value();
  // The sideways shift runs along the detector's rotated x direction (cos ρ, sin ρ), so at ρ = 90
  // degrees it moves the view along y.
  Eigen::Matrix4d const tr = translation(sh.x() + xs * std::cos(rho * kDeg), -sh.y() + xs * std::sin(rho * kDeg),
                                         -p_sourcePatDistance.value());
  // Read from right to left: the global transformation acts first, then the trajectory angle, the
  // axis change, the in-plane rotation and last the shift away from the source.
  return tr * rotZ(rho) * axisChange() * rotZ(thetaDeg) * p_transformationSetup->p_transformation.value();
}

Eigen::Matrix4d ParametricGeometryGenerator::projection(Eigen::Vector2d const& extent) const {
  double const sdd = p_sourceDetDistance.value();
  Eigen::Vector2d const sh = p_detShear.value();
  double const n = sdd / 4.0, f = sdd;
  // The detector edges at distance SDD are scaled down to the near plane. With SDD 1200, width 400
  // and no shear, ±200 becomes ±50 at n = 300, and P(0, 0) is 600 / 100 = 6, which equals 2 * SDD
  // / width. SDD and both extents must be non-zero.
  double const l = (sh.x() - extent.x() / 2) * n / sdd, r = (sh.x() + extent.x() / 2) * n / sdd;
  double const b = (-sh.y() - extent.y() / 2) * n / sdd, t = (-sh.y() + extent.y() / 2) * n / sdd;
  Eigen::Matrix4d P = Eigen::Matrix4d::Zero();
  P(0, 0) = 2 * n / (r - l);
  P(0, 2) = (r + l) / (r - l);
  P(1, 1) = 2 * n / (t - b);
  P(1, 2) = (t + b) / (t - b);
  P(2, 2) = -(f + n) / (f - n);
  P(2, 3) = -2 * f * n / (f - n);
  P(3, 2) = -1;
  return P;
}

GeometryUtils::FullGeometryRepresentation ParametricGeometryGenerator::computeFullGeometryRepresentationImpl(
    SharedImageSet const& set, int frame) const {
  SharedImage const* image = set.get(frame);
  DetectorDataComponent const* d = DetectorDataComponent::get(set, frame);
  if (!image || !d) {
    Log::error(kCat, "Frame {} has no image or no detector component; it keeps its geometry", frame);
    return currentGeometry(set, frame);
  }
  Eigen::Vector3d const extent = image->descriptor().extent();
  // The angle follows the persistent index and not the position in the set, so a subset of frames
  // keeps the angles of the full acquisition.
  double const theta = frameAngle(p_angleRange.value(), d->persistentIndexAndRange.value());
  Eigen::Vector2d const size = extent.head<2>();
  return GeometryUtils::frameGeometryFromOpenGLMatrix(projection(size) * modelView(theta), size);
}

bool ParametricGeometryGenerator::isEqual(GeometryGenerator const& other) const {
  auto const* o = dynamic_cast<ParametricGeometryGenerator const*>(&other);
  if (!o)
    return false;
  Eigen::Matrix<double, 5, 1> a, b;
  a << p_detRotation.value(), p_sourceDetDistance.value(), p_sourcePatDistance.value(), p_angleRange.value(),
      p_detSrcXShift.value();
  b << o->p_detRotation.value(), o->p_sourceDetDistance.value(), o->p_sourcePatDistance.value(),
      o->p_angleRange.value(), o->p_detSrcXShift.value();
  return approxEqual(a, b) && approxEqual(p_detShear.value(), o->p_detShear.value());
}

// --- from the legacy geometry ------------------------------------------------------------------

ParametricGeometryGenerator::ParametricGeometryGenerator(ConeBeamGeometry const& g) {
  double const tilt = std::tan(g.angleTilt * kDeg);
  double const rho = g.detRotation;
  p_sourceDetDistance.setValue(g.sourceDetDistance);
  p_sourcePatDistance.setValue(g.sourcePatDistance);
  p_angleRange.setValue(g.angleRange);
  p_detRotation.setValue(rho);
  // The principal point: the legacy shear and tilt offset the frustum only.
  Eigen::Vector2d const principal(g.detShearX, tilt * g.sourceDetDistance + g.detShearY);
  // The y component is stored negated because modelView() and projection() negate it once more,
  // which brings back +principal.y().
  p_detShear.setValue(Eigen::Vector2d(principal.x(), -principal.y()));
  // Legacy eye space holds the rotation centre at Rz(rho) * (detOffsetX, tilt * SPD) beside the central ray.
  // The generator's shear moves the world with the principal point, so that part is taken back out: what
  // remains across the rotated view is the sideways shift, what remains along it a shift along the rotation
  // axis of the volume.
  Eigen::Vector2d const inner = Eigen::Vector2d(g.detOffsetX, tilt * g.sourcePatDistance) -
                                Eigen::Rotation2Dd(-rho * kDeg) * principal;
  // Putting it back together, principal + Rz(rho) * inner is the legacy offset again: with rho =
  // 0, detOffsetX = 5 and detShearX = 2, inner.x() is 3 and the view shifts by 2 + 3 = 5.
  p_detSrcXShift.setValue(inner.x());
  auto& setup = *p_transformationSetup;
  setup.p_useIsoCenterParameters.setValue(true);
  setup.p_isoRotationCenter.setValue(g.isoMatRotCtr);
  // The trajectory angle is zero at index 0, so the start angle and the first listed angle have to
  // go into the volume's rotation.
  double const firstAngle = g.angles.empty() ? 0.0 : g.angles.front();
  Eigen::Vector3d const rotation(g.reconRotX, g.reconRotY, g.angleStart + firstAngle);
  setup.p_isoRotation.setValue(rotation);
  // The offset acts before the volume's rotation, the axial shift after it.
  Eigen::Matrix3d const R = Pose::eulerToMat(rotation);
  // R * (offset + R^T * s) = R * offset + s, so the transposed rotation lets a shift s meant for
  // after the rotation be stored in the offset before it.
  setup.p_isoCenterOffset.setValue(g.isoOffset() + R.transpose() * Eigen::Vector3d(0, 0, inner.y()));
  // Two angles are equidistant by definition. Each further one is checked against the line through
  // the first two, so 0, 1, 2.002 misses the expected 2 by more than 0.001 and warns once; the
  // converted parameters stay as set.
  if (g.angles.size() >= 3) {
    double const step = g.angles[1] - g.angles[0];
    for (size_t k = 2; k < g.angles.size(); ++k)
      if (std::abs(g.angles[k] - (g.angles[0] + static_cast<double>(k) * step)) > 0.001) {
        Log::warn("", "angles are not equidistant, switch to ParametricGeometryGenerator might lose angles information.");
        break;
      }
  }
}

// --- fitted to a set ---------------------------------------------------------------------------

ParametricGeometryGenerator::ParametricGeometryGenerator(SharedImageSet const& set)
    : detail::GlobalTransformationGeneratorBase(set) {
  fit(set);
}

void ParametricGeometryGenerator::fit(SharedImageSet const& set) {
  struct Frame {
    Eigen::Vector3d source;
    Eigen::Matrix4d D;
    Eigen::Vector2i indexAndRange;
  };
  std::vector<Frame> frames;
  for (int i : set.selection().indices(set.size(), Selection::EmptyIsAll)) {
    SourceDataComponent const* s = SourceDataComponent::get(set, i);
    DetectorDataComponent const* d = DetectorDataComponent::get(set, i);
    if (!s || !d) {
      Log::warn(kCat, "Frame {} has no source or detector component and is left out of the fit", i);
      continue;
    }
    frames.push_back({s->locationSourceInDetectorSpace.value(), d->matrixWorldToDetector.value(),
                      d->persistentIndexAndRange.value()});
  }
  if (frames.empty()) {
    Log::error(kCat, "No frame with geometry to fit a circular trajectory to; the parameters stay at their defaults");
    return;
  }
  double const count = static_cast<double>(frames.size());

  // Source relative to the detector: shear and source-to-detector distance.
  Eigen::Vector3d o = Eigen::Vector3d::Zero();
  for (auto const& f : frames)
    o += f.source;
  o /= count;
  // The source lies on the negative z side of detector space: a mean of (10, -5, -1200) gives the
  // shear (-10, 5) and the distance 1200.
  Eigen::Vector2d const sh(-o.x(), -o.y());
  p_detShear.setValue(sh);
  p_sourceDetDistance.setValue(-o.z());

  // The circle of the world source positions gives the rotation axis.
  std::vector<Eigen::Vector3d> sources;
  for (auto const& f : frames) {
    Eigen::Vector4d const p = f.D.inverse() * f.source.homogeneous();
    sources.push_back(p.head<3>() / p.w());
  }
  Eigen::Vector3d centre;
  double radius = 0;
  Eigen::Matrix3d plane;
  // Without a circle there is no rotation axis, and every later step builds on that axis.
  if (Geometry::fitCircle3D(sources, centre, radius, plane) != 0) {
    Log::warn(kCat, "The source positions of {} frames do not determine a circle; only the shear and the "
              "source-to-detector distance are fitted", frames.size());
    return;
  }
  // The sign of a plane normal is arbitrary, so the frames vote on it: 3 of 5 flip the axis, while
  // a tie of 2 in 4 leaves it.
  Eigen::Vector3d axis = plane.row(2).transpose();
  // The detector's row axis (down) points against the rotation axis.
  int along = 0;
  for (auto const& f : frames)
    if (f.D.block<1, 3>(1, 0).dot(axis.transpose()) > 0)
      ++along;
  if (along > static_cast<int>(frames.size()) / 2)
    axis = -axis;

  // In the frame's detector space the axis is (-sin ρ, -cos ρ, 0).
  double sinSum = 0, cosSum = 0;
  // Summing sine and cosine parts averages the directions without a jump at the wrap: 179 and -179
  // degrees give 180, where a plain mean would give 0.
  for (auto const& f : frames) {
    Eigen::Vector3d const v = f.D.topLeftCorner<3, 3>() * axis;
    sinSum += -v.x();
    cosSum += -v.y();
  }
  double const rho = std::atan2(sinSum, cosSum) / kDeg;
  p_detRotation.setValue(rho);
  Eigen::Vector2d const across(std::cos(rho * kDeg), std::sin(rho * kDeg));

  // The axis seen from each source: its distance along the central ray and its sideways offset.
  Eigen::Matrix4d const flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
  double spd = 0, xs = 0;
  for (auto const& f : frames) {
    // Shifting by -o puts the mean source position at the origin, so the circle's centre is seen
    // as from the eye.
    Eigen::Vector4d const eye = flip * translation(-o.x(), -o.y(), -o.z()) * f.D * centre.homogeneous();
    // The eye looks along -z, so points in front of it have negative z and the distance is its
    // negation.
    spd += -eye.z();
    // Removes the shear part of the modelView() translation and projects the rest on the shift
    // direction, which leaves xs.
    xs += (eye.head<2>() - Eigen::Vector2d(sh.x(), -sh.y())).dot(across);
  }
  p_sourcePatDistance.setValue(spd / count);
  p_detSrcXShift.setValue(xs / count);

  // With the fixed part K of the pose known, D_i = K * Rz(θ_i) * G.
  p_transformationSetup->p_useIsoCenterParameters.setValue(false);
  p_transformationSetup->p_transformation.setValue(Eigen::Matrix4d::Identity());
  Eigen::Matrix4d const K = translation(o.x(), o.y(), o.z()) * flip * modelView(0.0);
  Eigen::Matrix4d const Kinv = K.inverse();
  Eigen::Matrix4d const H = Kinv * frames.front().D;  // Rz(θ_first) * G
  Eigen::Matrix4d const Hinv = H.inverse();
  int const k0 = frames.front().indexAndRange.x();
  int const n = frames.front().indexAndRange.y();
  double angle = 0, previous = 0, num = 0, den = 0;
  for (auto const& f : frames) {
    // The unknown G cancels: Kinv * D_i * Hinv = Rz(θ_i) * G * G^-1 * Rz(-θ_first), a rotation
    // about z by the angle since the first frame.
    Eigen::Matrix4d const Z = Kinv * f.D * Hinv;
    double const a = std::atan2(Z(1, 0), Z(0, 0)) / kDeg;
    // atan2 stays within ±180 degrees, so wrapped steps are added up: 170 followed by -170 is a
    // step of +20 and gives 190. This holds while consecutive frames lie less than 180 degrees
    // apart.
    angle += wrapDeg(a - previous);
    previous = a;
    // The share of the angular range between the first frame and this one.
    double const w = n < 2 ? 0.0 : static_cast<double>(f.indexAndRange.x() - k0) / (n - 1);
    num += angle * w;
    den += w * w;
  }
  // Least-squares slope of a line through the origin: angles 0, 100, 200 at w = 0, 0.5, 1 give 250
  // / 1.25 = 200. A single frame has den = 0 and gets range 0.
  double const range = den > 0 ? num / den : 0.0;
  p_angleRange.setValue(range);
  // H still contains the first frame's own angle, which is not zero if the selection starts later:
  // index 50 of 101 with range 200 means turning back by 100 degrees to get G.
  double const theta0 = n < 2 ? 0.0 : range * k0 / (n - 1);
  p_transformationSetup->p_transformation.setValue(rotZ(-theta0) * H);
}

ParametricGeometryGenerator ParametricGeometryGenerator::getOrFitParametricGeometry(SharedImageSet const& set) {
  ConeBeamMetadata const* m = ConeBeamMetadata::get(set);
  if (!m) {
    Log::error(kCat, "The set has no cone-beam metadata; its geometry is fitted from the frames");
    return ParametricGeometryGenerator(set);
  }
  if (m->usingLegacyGeometry)
    return ParametricGeometryGenerator(m->geometry());
  // A selected generator of another type, or an empty selection, falls through to the fit.
  if (m->p_selectedGenerator.value())
    if (auto const* selected = m->selectedGenerator(); selected && selected->value())
      if (auto const* p = dynamic_cast<ParametricGeometryGenerator const*>(selected->value().get()))
        return *p;
  return ParametricGeometryGenerator(set);
}

}  // namespace Tessarin::CT
