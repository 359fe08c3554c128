#include "reconstruction/weights/ProjectionGeometry.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryUtils.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace Tessarin::CT::Weights {

namespace {

bool parametric(ConeBeamMetadata const& meta) {
  auto const& g = meta.geometry();
  return meta.usingLegacyGeometry &&
         !(g.useMatrices && (!g.projectionMatrices.empty() || !g.modelViewMatrices.empty()));
}

struct FrameRay {
  Eigen::Vector3d source, axis, alongU;
};

/// The source, the unit central ray (towards the principal point) and the direction of increasing u of frame f,
/// from the same world-to-image matrix the weights use; nothing for a singular matrix.
std::optional<FrameRay> frameRay(SharedImageSet const& set, int f) {
  Eigen::Matrix4d const m = matrixGlToImageTopLeft(set, f);
  Eigen::Matrix<double, 3, 4> p;
  p << m.row(0), m.row(1), m.row(3);
  Eigen::Matrix3d const p3 = p.leftCols<3>();
  if (!(std::abs(p3.determinant()) > 1e-300) || !p.allFinite()) return std::nullopt;
  Eigen::Matrix3d const inv = p3.inverse();
  Eigen::Vector2d const pp = 2.0 * frameValues(set, f).principalPoint - Eigen::Vector2d::Ones();
  FrameRay r;
  r.source = -inv * p.col(3);
  r.axis = (inv * Eigen::Vector3d(pp.x(), pp.y(), 1.0)).normalized();
  r.alongU = inv * Eigen::Vector3d(1.0, 0.0, 0.0);
  return r;
}

double wrap(double a) {
  while (a > std::numbers::pi) a -= 2 * std::numbers::pi;
  while (a < -std::numbers::pi) a += 2 * std::numbers::pi;
  return a;
}

}  // namespace

Eigen::Matrix4d matrixGlToImageTopLeft(SharedImageSet const& set, int frame) {
  if (!ConeBeamMetadata::get(set) || set.size() == 0) return Eigen::Matrix4d::Identity();
  // The projector's own matrix: the legacy geometry's, or the frame's components.
  return GeometryUtils::matrixGlToImageTopLeft(set, std::clamp(frame, 0, set.size() - 1));
}

FrameValues frameValues(SharedImageSet const& set, int frame) {
  FrameValues v;
  auto const* meta = ConeBeamMetadata::get(set);
  if (!meta || set.size() == 0) return v;
  int const f = std::clamp(frame, 0, set.size() - 1);
  Eigen::Matrix4d const m = matrixGlToImageTopLeft(set, f);
  // The principal point is the image of the viewing direction (the point at infinity along the third row).
  Eigen::Vector3d const r0 = m.block<1, 3>(0, 0).transpose(), r1 = m.block<1, 3>(1, 0).transpose(),
                        r3 = m.block<1, 3>(3, 0).transpose();
  double const s = r3.dot(r3);
  if (s > 0) v.principalPoint = {(r0.dot(r3) / s + 1.0) * 0.5, (r1.dot(r3) / s + 1.0) * 0.5};
  if (meta->usingLegacyGeometry) {
    auto const& g = meta->geometry();
    v.width = g.detSizeX;
    v.height = g.detSizeY;
    v.sourceDetDistance = parametric(*meta) ? g.sourceDetDistance : GeometryUtils::sourceToDetectorDistance(set, f);
  } else {
    // The detector the projector uses: the frame's extent and its source's distance.
    if (SharedImage const* image = set.get(f)) {
      Eigen::Vector3d const extent = image->descriptor().extent();
      v.width = extent.x();
      v.height = extent.y();
    }
    v.sourceDetDistance = GeometryUtils::sourceToDetectorDistance(set, f);
  }
  return v;
}

FrameSums frameSums(SharedImageSet const& set, std::vector<int> const& frames) {
  FrameSums s;
  for (int f : frames) {
    FrameValues const v = frameValues(set, f);
    s.width += v.width;
    s.height += v.height;
    s.distance += v.sourceDetDistance;
  }
  return s;
}

Trajectory trajectory(SharedImageSet const& set) {
  Trajectory t;
  auto const* meta = ConeBeamMetadata::get(set);
  if (!meta || set.size() == 0) return t;
  if (parametric(*meta)) {
    auto const& g = meta->geometry();
    t.sourcePatDistance = g.sourcePatDistance;
    t.sourceDetDistance = g.sourceDetDistance;
    // An angle list stands in for the even steps of the range: the frames' own angles tell the range.
    t.angleRange = g.angles.empty() ? g.angleRange : scanFrames(set).angleRange;
    return t;
  }
  // Matrices or frame components: the rotation centre is the least-squares meeting point of the central rays,
  // the axis the direction they avoid.
  std::vector<FrameRay> rays;
  double sdd = 0;
  for (int f = 0; f < set.size(); ++f)
    if (auto r = frameRay(set, f)) {
      rays.push_back(*r);
      sdd += frameValues(set, f).sourceDetDistance;
    }
  if (rays.empty()) return t;
  t.sourceDetDistance = sdd / double(rays.size());
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero(), nn = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (auto const& r : rays) {
    Eigen::Matrix3d const proj = Eigen::Matrix3d::Identity() - r.axis * r.axis.transpose();
    a += proj;
    b += proj * r.source;
    nn += r.axis * r.axis.transpose();
  }
  // Parallel central rays (a single view) fix no centre: the world origin, the scan's centre, stands in.
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  if (std::abs(a.determinant()) > 1e-9 * std::pow(double(rays.size()), 3)) centre = a.inverse() * b;
  double spd = 0;
  for (auto const& r : rays) spd += (centre - r.source).dot(r.axis);
  t.sourcePatDistance = spd / double(rays.size());
  if (rays.size() < 2) return t;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(nn);
  Eigen::Vector3d const z = eig.eigenvectors().col(0).normalized();
  // The swept angle about the axis, and its sign as the parametric geometry counts it: positive when the
  // source moves against the detector's u direction.
  double swept = 0, along = 0;
  for (std::size_t k = 1; k < rays.size(); ++k) {
    Eigen::Vector3d p = rays[k - 1].source - centre, q = rays[k].source - centre;
    p -= p.dot(z) * z;
    q -= q.dot(z) * z;
    swept += wrap(std::atan2(p.cross(q).dot(z), p.dot(q)));
    along += (rays[k].source - rays[k - 1].source).dot(rays[k - 1].alongU.normalized());
  }
  t.angleRange = std::abs(swept) * 180.0 / std::numbers::pi * (along > 0 ? -1.0 : 1.0);
  return t;
}

namespace {

struct Circle {
  Eigen::Vector3d centre, normal;
};

// The circle through the points in the least-squares sense (plane by principal axes, then an algebraic circle
// fit in it); nothing when they lie on a line or are too few.
std::optional<Circle> fitCircle(std::vector<Eigen::Vector3d> const& points) {
  if (points.size() < 3) return std::nullopt;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (auto const& p : points) mean += p;
  mean /= double(points.size());
  Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
  for (auto const& p : points) c += (p - mean) * (p - mean).transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(c);
  Eigen::Vector3d const ev = eig.eigenvalues();
  if (!(ev(1) > 1e-9 * ev(2)) || !(ev(2) > 0)) return std::nullopt;
  Eigen::Vector3d const e1 = eig.eigenvectors().col(2), e2 = eig.eigenvectors().col(1);
  Eigen::MatrixXd a(points.size(), 3);
  Eigen::VectorXd rhs(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    double const x = (points[i] - mean).dot(e1), y = (points[i] - mean).dot(e2);
    a.row(long(i)) << 2 * x, 2 * y, 1;
    rhs(long(i)) = x * x + y * y;
  }
  Eigen::Vector3d const abc = a.colPivHouseholderQr().solve(rhs);
  if (!abc.allFinite()) return std::nullopt;
  return Circle{mean + abc(0) * e1 + abc(1) * e2, eig.eigenvectors().col(0).normalized()};
}

}  // namespace

ScanFrames scanFrames(SharedImageSet const& set) {
  ScanFrames s;
  auto const* meta = ConeBeamMetadata::get(set);
  int const n = set.size();
  if (!meta || n == 0) return s;
  s.viewAngles.assign(std::size_t(n), 0.0);
  s.axisU.assign(std::size_t(n), 0.5);
  std::vector<std::optional<FrameRay>> rays;
  std::vector<Eigen::Vector3d> sources;
  for (int f = 0; f < n; ++f) {
    rays.push_back(frameRay(set, f));
    if (rays.back()) sources.push_back(rays.back()->source);
  }
  Eigen::Vector3d centre = Eigen::Vector3d::Zero(), axis = Eigen::Vector3d::UnitZ();
  if (auto circle = fitCircle(sources)) {
    centre = circle->centre;
    axis = circle->normal;
  } else if (!sources.empty()) {
    // The sources fix no circle (one or two views): the meeting point of the central rays.
    Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (auto const& r : rays)
      if (r) {
        Eigen::Matrix3d const proj = Eigen::Matrix3d::Identity() - r->axis * r->axis.transpose();
        a += proj;
        b += proj * r->source;
      }
    if (std::abs(a.determinant()) > 1e-9 * std::pow(double(sources.size()), 3)) centre = a.inverse() * b;
  }
  for (int f = 0; f < n; ++f) {
    Eigen::Vector4d const q = matrixGlToImageTopLeft(set, f) * centre.homogeneous();
    if (std::abs(q(3)) > 1e-300 && std::isfinite(q(0) / q(3))) s.axisU[std::size_t(f)] = (q(0) / q(3) + 1.0) * 0.5;
  }
  bool const evenlySpaced = parametric(*meta) && meta->geometry().angles.empty();
  if (evenlySpaced) {
    double const range = meta->geometry().angleRange;
    for (int f = 0; f < n; ++f)
      s.viewAngles[std::size_t(f)] = n > 1 ? std::abs(range) * std::numbers::pi / 180.0 * f / (n - 1) : 0.0;
    s.angleRange = range;
    return s;
  }
  // Cumulative angle of each source about the axis from the first one's.
  int first = -1, last = -1;
  double cumulative = 0, along = 0;
  Eigen::Vector3d previous;
  std::vector<double> angle(std::size_t(n), 0.0);
  for (int f = 0; f < n; ++f) {
    if (!rays[std::size_t(f)]) continue;
    Eigen::Vector3d p = rays[std::size_t(f)]->source - centre;
    p -= p.dot(axis) * axis;
    if (first >= 0) {
      cumulative += wrap(std::atan2(previous.cross(p).dot(axis), previous.dot(p)));
      along += (rays[std::size_t(f)]->source - rays[std::size_t(last)]->source)
                   .dot(rays[std::size_t(last)]->alongU.normalized());
    } else {
      first = f;
    }
    last = f;
    previous = p;
    angle[std::size_t(f)] = cumulative;
  }
  if (first < 0) return s;
  // Counted along the rotation; a frame without a camera keeps the angle of the one before it.
  double const sign = cumulative < 0 ? -1.0 : 1.0;
  double lowest = 0, highest = 0;
  for (int f = 0; f < n; ++f) {
    s.viewAngles[std::size_t(f)] = sign * angle[std::size_t(f)];
    lowest = std::min(lowest, s.viewAngles[std::size_t(f)]);
    highest = std::max(highest, s.viewAngles[std::size_t(f)]);
  }
  for (double& a : s.viewAngles) a -= lowest;
  s.angleRange = (highest - lowest) * 180.0 / std::numbers::pi * (along > 0 ? -1.0 : 1.0);
  return s;
}

std::vector<double> angularShares(ScanFrames const& scan, std::vector<int> const& frames, bool* fullTurn,
                                  double* meanShare) {
  if (fullTurn) *fullTurn = false;
  if (meanShare) *meanShare = 0;
  std::vector<std::pair<double, int>> order;
  for (int f : frames)
    if (f >= 0 && std::size_t(f) < scan.viewAngles.size()) order.emplace_back(scan.viewAngles[std::size_t(f)], f);
  if (order.size() < 3) return {};
  std::stable_sort(order.begin(), order.end());
  std::size_t const n = order.size();
  std::vector<double> gaps(n - 1);
  double widest = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    gaps[k] = order[k + 1].first - order[k].first;
    widest = std::max(widest, gaps[k]);
  }
  double const span = order.back().first - order.front().first;
  double const across = 2 * std::numbers::pi - span;
  // A turn is closed when the gap from the last frame back to the first is one of its steps; a short scan
  // leaves half a turn or so open.
  // A scan past a full turn is a full turn too, but has no gap across its ends.
  bool const full = across <= 3.0 * widest, closed = full && across > 0;
  if (fullTurn) *fullTurn = full;
  std::vector<double> share(n);
  for (std::size_t k = 0; k < n; ++k) {
    double const before = k > 0 ? gaps[k - 1] : (closed ? across : gaps[0]);
    double const after = k + 1 < n ? gaps[k] : (closed ? across : gaps[n - 2]);
    share[k] = 0.5 * (before + after);
  }
  double mean = 0;
  for (double s : share) mean += s;
  mean /= double(n);
  if (!(mean > 0)) return {};
  if (meanShare) *meanShare = mean;
  // Rounding in the angles of an even scan is no unevenness.
  bool even = true;
  for (double s : share) even = even && std::abs(s / mean - 1.0) < 1e-6;
  if (even) return {};
  std::vector<double> factors(scan.viewAngles.size(), 1.0);
  for (std::size_t k = 0; k < n; ++k) factors[std::size_t(order[k].second)] = share[k] / mean;
  return factors;
}

double angleRange(SharedImageSet const& set) { return trajectory(set).angleRange; }

double sourcePatDistance(SharedImageSet const& set) { return trajectory(set).sourcePatDistance; }

}  // namespace Tessarin::CT::Weights
