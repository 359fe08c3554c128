/*
 * Computes the volume pose directly, without iteration, from two target points marked in every
 * shot and the same two in the volume. The shot points become rays, rays of the same point are
 * triangulated across shots, and the volume is turned and shifted so that its first point and its
 * direction meet the triangulated ones. An optional second direction settles the remaining turn
 * about that axis. Points are matched by index alone, so their order must agree in all shots and
 * in the volume.
 */
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/MaskEditor.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/DetectorProjection.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.XRay2D3DRegistration.InitializationPointDirection";

// Rotation turning unit vector a onto unit vector b; a half turn about an axis normal to both when opposite.
Eigen::Matrix3d rotationBetween(Eigen::Vector3d const& a, Eigen::Vector3d const& b) {
  double const c = a.dot(b);
  Eigen::Quaterniond q;
  // Near a half turn both the cross product and s below approach zero, so their quotient gives no
  // usable axis.
  if (c < -0.999999999999) {
    // Rounding can put c slightly below -1, which would make the square root below NaN.
    double const cc = std::max(c, -1.0);
    Eigen::Matrix<double, 2, 3> m;
    m.row(0) = a.transpose();
    m.row(1) = b.transpose();
    Eigen::JacobiSVD<Eigen::Matrix<double, 2, 3>> svd(m, Eigen::ComputeFullV);
    // The last right singular vector is normal to both rows. It exists only with the full V, as a
    // thin V of a 2x3 matrix has two columns.
    Eigen::Vector3d const axis = svd.matrixV().col(2);
    double const w = std::sqrt((1 + cc) / 2);
    q.w() = w;
    q.vec() = axis * std::sqrt(1 - w * w);
  } else {
    // s is twice the cosine of half the angle. For a = x and b = y, c = 0 and s = 1.414, so the
    // vector part is 0.707 z and w is 0.707: a quarter turn about z.
    double const s = std::sqrt(2 * (1 + c));
    q.vec() = a.cross(b) / s;
    q.w() = s / 2;
  }
  return Eigen::AngleAxisd(q.normalized()).toRotationMatrix();
}

// A zero vector is passed on as zero; rotationBetween() then has a zero vector part and returns
// the identity instead of NaN.
Eigen::Vector3d normalisedOrZero(Eigen::Vector3d const& v) {
  double const n = v.norm();
  return n > 0 ? Eigen::Vector3d(v / n) : v;
}
}  // namespace

// One epipolar table is created, so the epipolar methods act on point index 0 and ignore higher
// ones.
XRay2D3DRegistrationInitializationPointDirection::XRay2D3DRegistrationInitializationPointDirection(
    XRay2D3DRegistrationAlgorithm& driver)
    : m_driver(driver), m_shotTargetPoints(std::size_t(std::max(driver.numShots(), 0))), m_epipolarLines(1) {}

bool XRay2D3DRegistrationInitializationPointDirection::setShotTargetPoints(int shot, Points points) {
  if (shot < 0 || shot >= int(m_shotTargetPoints.size())) {
    Log::error(kCategory, "Invalid shot number {}", shot);
    return false;
  }
  // The number of points is not checked here; canInitialize() and initialize() insist on exactly
  // two.
  m_shotTargetPoints[std::size_t(shot)] = std::move(points);
  return true;
}

XRay2D3DRegistrationInitializationPointDirection::Points const&
XRay2D3DRegistrationInitializationPointDirection::shotTargetPoints(int shot) const {
  static Points const empty;
  return shot >= 0 && shot < int(m_shotTargetPoints.size()) ? m_shotTargetPoints[std::size_t(shot)] : empty;
}

void XRay2D3DRegistrationInitializationPointDirection::configure(Properties const* p) {
  if (!p) return;
  auto read = [](Properties const* b, char const* key, Points& out) {
    // Parsed into a local first, so an unreadable value leaves the old points intact. A missing
    // parameter also keeps them.
    Points v;
    if (b && b->hasParam(key)) {
      if (b->param(key, v)) out = std::move(v);
      else Log::error(kCategory, "invalid parameter value for {} configuration", key);
    }
  };
  Properties const* vol = p->subProperties("Volume");
  read(vol, "targetPoints", volumeTargetPoints);
  read(vol, "secondDirectionPoints", secondDirectionPoints);
  for (std::size_t i = 0; i < m_shotTargetPoints.size(); ++i)
    read(p->subProperties("Shot" + std::to_string(i)), "targetPoints", m_shotTargetPoints[i]);
}

void XRay2D3DRegistrationInitializationPointDirection::configuration(Properties* p) const {
  if (!p) return;
  Properties* vol = p->subProperties("Volume", true);
  vol->setParam("targetPoints", volumeTargetPoints);
  vol->setParamAttribute("targetPoints", "hidden", "true");
  vol->setParam("secondDirectionPoints", secondDirectionPoints);
  vol->setParamAttribute("secondDirectionPoints", "hidden", "true");
  for (std::size_t i = 0; i < m_shotTargetPoints.size(); ++i) {
    Properties* b = p->subProperties("Shot" + std::to_string(i), true);
    b->setParam("targetPoints", m_shotTargetPoints[i]);
    b->setParamAttribute("targetPoints", "hidden", "true");
  }
}

// Two shots are the minimum because triangulation needs a pair of rays, and one incompletely
// marked shot is enough to refuse.
bool XRay2D3DRegistrationInitializationPointDirection::canInitialize() const {
  if (m_shotTargetPoints.size() < 2 || volumeTargetPoints.size() != 2) return false;
  return std::all_of(m_shotTargetPoints.begin(), m_shotTargetPoints.end(),
                     [](Points const& p) { return p.size() == 2; });
}

// The result is indexed by shot, then by point, while m_targetPointRays gets the same rays as one
// flat list. If a shot lacks its two points, the result is empty and the stored list stays as it
// was. A shot without an image keeps an empty entry, which initialize() rejects.
std::vector<std::vector<Geometry::LineSegment>> XRay2D3DRegistrationInitializationPointDirection::updateTargetPointRays() {
  SharedImageSet& shots = m_driver.shots();
  int const n = int(m_shotTargetPoints.size());
  for (Points const& p : m_shotTargetPoints)
    if (p.size() != 2) return {};
  std::vector<std::vector<Geometry::LineSegment>> out(static_cast<std::size_t>(n));
  m_targetPointRays.clear();
  for (int j = 0; j < n; ++j) {
    SharedImage const* img = shots.get(j);
    if (!img) continue;
    std::vector<Eigen::Vector2d> uv;
    for (Eigen::Vector3d const& p : m_shotTargetPoints[std::size_t(j)]) {
      Eigen::Vector4d const t = img->worldToTextureMatrix() * p.homogeneous();
      uv.emplace_back(t.x(), t.y());
    }
    for (Utils::LineSegment const& r : Utils::backproject(shots, j, uv, Utils::TextureCoordinates))
      out[std::size_t(j)].emplace_back(r.start, r.end);
    for (auto const& r : out[std::size_t(j)]) m_targetPointRays.push_back(r);
  }
  return out;
}

// Target points are already world coordinates, so they go to computeEpipolarLines() without
// conversion. If the shot has no such point, its old lines are cleared.
void XRay2D3DRegistrationInitializationPointDirection::updateEpipolarLines(int shot, int point) {
  if (point < 0 || point >= int(m_epipolarLines.size())) return;
  detail::EpipolarTable& table = m_epipolarLines[std::size_t(point)];
  Points const& pts = shotTargetPoints(shot);
  if (int(pts.size()) <= point) {
    unsetEpipolarLines(shot, point);
    return;
  }
  detail::computeEpipolarLines(m_driver.shots(), shot, pts[std::size_t(point)], table);
}

void XRay2D3DRegistrationInitializationPointDirection::unsetEpipolarLines(int shot, int point) {
  if (point < 0 || point >= int(m_epipolarLines.size())) return;
  detail::EpipolarTable& table = m_epipolarLines[std::size_t(point)];
  if (shot < 0 || std::size_t(shot) >= table.size()) return;
  for (auto& e : table[std::size_t(shot)]) e.reset();
}

std::optional<InitializationResult> XRay2D3DRegistrationInitializationPointDirection::initialize(
    ConeBeamGeometry&, SharedImageSet& shots, SharedImageSet const&, MaskEditor* maskEditor) {
  int const n = int(m_shotTargetPoints.size());
  for (Points const& p : m_shotTargetPoints)
    if (p.size() != 2) {
      Log::error(kCategory, "Missing shot annotations");
      return std::nullopt;
    }
  if (volumeTargetPoints.size() != 2) {
    Log::error(kCategory, "Missing volume annotations");
    return std::nullopt;
  }
  Eigen::Vector3d const V0 = volumeTargetPoints[0], V1 = volumeTargetPoints[1];
  auto const rays = updateTargetPointRays();
  if (int(rays.size()) != n || std::any_of(rays.begin(), rays.end(), [](auto const& r) { return r.size() != 2; })) {
    Log::error(kCategory, "Invalid matrix, cannot compute two valid shot rays per shot.");
    return std::nullopt;
  }

  // Mean over the pairs that connect: a pair without a connection must not pull the point to the origin.
  Eigen::Vector3d P[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  // Counted per point, because a pair of shots may connect for one point and not for the other.
  // Three shots form three pairs; if one fails for point 0, P[0] is divided by 2 and P[1] by 3.
  int count[2] = {0, 0};
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int k = 0; k < 2; ++k) {
        auto c = rays[std::size_t(a)][std::size_t(k)].shortestConnectingLine(rays[std::size_t(b)][std::size_t(k)]);
        if (!c) {
          Log::warn(kCategory, "Unable to find connecting line between shot rays");
          continue;
        }
        P[k] += c->midpoint();
        ++count[k];
      }
  if (count[0] == 0 || count[1] == 0) {
    Log::error(kCategory, "No pair of shot rays connects, cannot triangulate the target points.");
    return std::nullopt;
  }
  P[0] /= count[0];
  P[1] /= count[1];

  Eigen::Vector3d const d = P[1] - P[0];
  double const L = d.norm();
  // The direction is divided by this length, so nearly coincident points are refused first.
  if (L <= 0.001) {
    Log::error(kCategory, "Target volume direction closes to singular, cannot proceed. Target points are too close "
                          "to each other, aborting initialization.");
    return std::nullopt;
  }
  Eigen::Vector3d const dn = d / L;
  Eigen::Vector3d const dv = normalisedOrZero(V1 - V0);
  // Aligning one direction leaves the turn about it open; this picks the smallest rotation.
  Eigen::Matrix3d R = rotationBetween(dv, dn);

  if (secondDirectionPoints.size() == 2) {
    Eigen::Vector3d s = normalisedOrZero(R * (secondDirectionPoints[1] - secondDirectionPoints[0]));
    auto const central = Utils::backproject(shots, 0, {Eigen::Vector2d(0.5, 0.5)}, Utils::TextureCoordinates);
    if (central.size() != 1) {
      Log::warn(kCategory, "Shot 0 has no central ray, the second direction is not used");
    } else {
      Eigen::Vector3d r = normalisedOrZero(central[0].start - central[0].end);
      // Removes the part along d: for d = (0, 0, 2) and s = (0.6, 0, 0.8) the factor is 1.6 / 4 =
      // 0.4, leaving (0.6, 0, 0). With s and r both normal to d their cross product is parallel to
      // d, and a turn about it keeps the first alignment.
      s -= d * s.dot(d) / d.dot(d);
      r -= d * r.dot(d) / d.dot(d);
      // Both were unit vectors, so the remaining length is the sine of the angle to d, and 0.1
      // means about 5.7 degrees. This only warns; the turn is still applied.
      if (s.norm() < 0.1 || r.norm() < 0.1)
        Log::warn(kCategory, "Second target direction or detector-source line close to parallel to first target "
                             "direction");
      R = rotationBetween(normalisedOrZero(s), normalisedOrZero(r)) * R;
    }
  }
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.block<3, 3>(0, 0) = R;
  // Chosen so that V0 lands exactly on P[0]. Nothing is scaled: with volume points 50 apart and
  // triangulated points 52 apart, V1 lands on the line to P[1], 2 short of it.
  M.block<3, 1>(0, 3) = P[0] - R * V0;

  auto guard = m_driver.scopedShotSelection();
  if (maskEditor && n >= 1) {
    for (int k = 0; k < n; ++k) {
      if (maskEditor->mask(k)) continue;
      SharedImage const* img = shots.get(k);
      if (!img) continue;
      Points const& p = m_shotTargetPoints[std::size_t(k)];
      Eigen::Vector3d const m = (p[0] + p[1]) / 2;
      Eigen::Vector4d const c = img->worldToTextureMatrix() * m.homogeneous();
      Eigen::Vector2d const cc(c.x() / c.w(), c.y() / c.w());
      // Half-widths in texture units: the world offset taken into the image's own axes.
      Eigen::Vector4d const e = img->worldToTextureMatrix() * p[0].homogeneous();
      Eigen::Vector2d const h((1.1 * std::abs(e.x() / e.w() - cc.x())), (1.1 * std::abs(e.y() / e.w() - cc.y())));
      // The half-width is 1.1 times the distance from the midpoint to the first point, but at
      // least 0.1. Points at x = 0.4 and 0.6 give 0.11 and a box from 0.39 to 0.61; with equal y
      // the height would be zero without the minimum.
      Eigen::Vector2d const hh = h.cwiseMax(0.1);
      detail::setDefaultMask(shots, *maskEditor, k,
                             Eigen::Vector3d(std::max(cc.x() - hh.x(), 0.0), std::max(cc.y() - hh.y(), 0.0), -1),
                             Eigen::Vector3d(std::min(cc.x() + hh.x(), 1.0), std::min(cc.y() + hh.y(), 1.0), 1));
    }
  }
  // M moves the volume onto the shots; the result carries its inverse, as in the key point
  // initialisation, with the first target point as rotation centre.
  return InitializationResult{V0, M.inverse()};
}

}  // namespace Tessarin::CT
