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
    t.angleRange = g.angleRange;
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

double angleRange(SharedImageSet const& set) { return trajectory(set).angleRange; }

double sourcePatDistance(SharedImageSet const& set) { return trajectory(set).sourcePatDistance; }

}  // namespace Tessarin::CT::Weights
