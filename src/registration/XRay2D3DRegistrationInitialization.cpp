/*
 * Fits a rigid correction of the volume pose from landmarks that carry the same name in the volume
 * and in the shots, and prepares epipolar lines for those landmarks. The setters and configure()
 * fill one map per shot and one for the volume and signal the driver as they go. initialize()
 * pairs the maps by name, minimises the image distances, and then gives unmasked shots a box mask
 * around the landmarks. The helpers in detail carry points between world, texture and image
 * coordinates; they keep no state, but setDefaultMask() moves the focus of the shot selection.
 */
#include "registration/XRay2D3DRegistrationInitialization.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MaskEditor.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "calibration/geometric/LevenbergMarquardt.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.XRay2D3DRegistration.InitializationKeyPoints";
constexpr char const* kPrefix = "keyPoint_";

bool finite(Eigen::Vector2d const& v) { return std::isfinite(v.x()) && std::isfinite(v.y()); }

// A line parallel to a border divides by zero there, and consider() drops the infinite or NaN
// coordinate, so no special case is needed. With l = (1, 0, -0.5) on the square -1..1, x = 1 and x
// = -1 give infinite y, then y = 1 and y = -1 fill the slots with (0.5, 1) and (0.5, -1). A line
// that misses the rectangle leaves both slots empty.
std::array<std::optional<Eigen::Vector3d>, 2> intersectBorders(Eigen::Vector3d const& l, double x0, double x1,
                                                               double y0, double y1) {
  std::array<std::optional<Eigen::Vector3d>, 2> out;
  int filled = 0;
  auto consider = [&](double x, double y) {
    if (filled >= 2 || !std::isfinite(x) || !std::isfinite(y)) return;
    if (x < x0 || x > x1 || y < y0 || y > y1) return;
    out[std::size_t(filled++)] = Eigen::Vector3d(x, y, 1);
  };
  for (double x : {x1, x0}) consider(x, -(l[0] * x + l[2]) / l[1]);
  for (double y : {y1, y0}) consider(-(l[1] * y + l[2]) / l[0], y);
  return out;
}
}  // namespace

double XRay2D3DRegistrationInitialization::penalty(ConeBeamGeometry const&) { return 1.0; }

std::array<std::optional<Eigen::Vector3d>, 2> intersectLine(Eigen::Vector3d const& l, double w, double h) {
  return intersectBorders(l, -w / 2, w / 2, -h / 2, h / 2);
}

std::array<std::optional<Eigen::Vector3d>, 2> intersectLine(Eigen::Vector3d const& l) {
  // Borders in the order x = 0, x = 1, y = 0, y = 1.
  std::array<std::optional<Eigen::Vector3d>, 2> out;
  int filled = 0;
  auto consider = [&](double x, double y) {
    // A zero line gives 0/0 at all four borders, so both slots stay empty and the caller sees no
    // line.
    if (filled >= 2 || !std::isfinite(x) || !std::isfinite(y)) return;
    if (x < 0 || x > 1 || y < 0 || y > 1) return;
    out[std::size_t(filled++)] = Eigen::Vector3d(x, y, 1);
  };
  for (double x : {0.0, 1.0}) consider(x, -(l[0] * x + l[2]) / l[1]);
  for (double y : {0.0, 1.0}) consider(-(l[1] * y + l[2]) / l[0], y);
  return out;
}

namespace detail {

// Projects to texture coordinates first and then applies the shot's own texture-to-image matrix
// with a homogeneous divide. A shot without an image also gives an empty result, so callers handle
// every failure the same way.
std::optional<Eigen::Vector2d> projectToImage(SharedImageSet& shots, int shot, Eigen::Vector3d const& world) {
  SharedImage* img = shots.get(shot);
  if (!img || shot < 0) return std::nullopt;
  std::vector<Eigen::Vector2d> const uv = Utils::project(shots, shot, {world}, Utils::TextureCoordinates);
  if (uv.size() != 1 || !finite(uv[0])) return std::nullopt;
  Eigen::Vector4d const q = img->textureToImageMatrix() * Eigen::Vector4d(uv[0].x(), uv[0].y(), 0, 1);
  if (q.w() == 0) return std::nullopt;
  return Eigen::Vector2d(q.x() / q.w(), q.y() / q.w());
}

void computeEpipolarLines(SharedImageSet& shots, int i, Eigen::Vector3d const& point, EpipolarTable& table) {
  int const n = shots.size();
  // The table is rebuilt before any early return, so lines of an earlier call never survive a
  // failed one. It also means that after a call at most row i holds lines; the rows of other shots
  // are emptied.
  table.assign(std::size_t(n), std::vector<std::optional<Geometry::LineSegment>>(std::size_t(n)));
  // Without this component the detector is treated as flat and the lines are computed.
  if (auto const* dp = shots.components().get<DetectorPropertiesDataComponent>())
    if (dp->curvature.value() != DetectorPropertiesDataComponent::FLAT &&
        dp->curvature.value() != DetectorPropertiesDataComponent::FANFLAT)
      return;
  ConeBeamMetadata const* md = ConeBeamMetadata::get(shots);
  SharedImage const* src = shots.get(i);
  if (!md || !src || i < 0 || i >= n) return;
  Eigen::Vector4d const t = src->worldToTextureMatrix() * point.homogeneous();
  Eigen::Vector2d const q(t.x(), t.y());
  bool const fan = md->geometry().useFanBeam;
  // Two points of the ray through q, projected into shot j, span its epipolar line (the same line as
  // e x H q of the cameras' decomposition, without leaving the frame's own projection).
  std::vector<Utils::LineSegment> const ray = Utils::backproject(shots, i, {q}, Utils::TextureCoordinates);
  for (int j = 0; j < n; ++j) {
    if (j == i) continue;
    Eigen::Vector3d l;
    if (fan) {
      // The row through q as a line: q.y = 0.3 gives (0, 1, -0.3), which intersectLine() cuts to
      // (0, 0.3) and (1, 0.3). A row outside 0..1 has no ends and leaves the entry empty.
      l = Eigen::Vector3d(0, 1, -q.y());
    } else {
      if (ray.size() != 1) continue;
      // Any two distinct points of the ray would span the same line; these lie a quarter and three
      // quarters of the way along it.
      Eigen::Vector3d const a = ray[0].start + 0.25 * (ray[0].end - ray[0].start);
      Eigen::Vector3d const b = ray[0].start + 0.75 * (ray[0].end - ray[0].start);
      std::vector<Eigen::Vector2d> const p = Utils::project(shots, j, {a, b}, Utils::TextureCoordinates);
      if (p.size() != 2 || !finite(p[0]) || !finite(p[1])) continue;
      // The cross product of two homogeneous points is the line through them. If both project onto
      // the same point it is zero, and the entry stays empty.
      l = Eigen::Vector3d(p[0].x(), p[0].y(), 1).cross(Eigen::Vector3d(p[1].x(), p[1].y(), 1));
    }
    auto const ends = intersectLine(l);
    SharedImage const* dst = shots.get(j);
    if (!ends[0] || !ends[1] || !dst) continue;
    Eigen::Matrix4d const T = dst->textureToWorldMatrix();
    auto toWorld = [&](Eigen::Vector3d const& e) {
      // 0.5 is the third texture coordinate used for the image plane, the same value
      // updateEpipolarLines() uses in the opposite step.
      return Eigen::Vector3d((T * Eigen::Vector4d(e.x(), e.y(), 0.5, 1)).head<3>());
    };
    table[std::size_t(i)][std::size_t(j)] = Geometry::LineSegment(toWorld(*ends[0]), toWorld(*ends[1]));
  }
}

// Changes the focus of the shared shot selection and leaves it on this shot, so a caller that
// wants the old selection back must hold a scoped selection around the call.
void setDefaultMask(SharedImageSet& shots, MaskEditor& editor, int shot, Eigen::Vector3d const& min,
                    Eigen::Vector3d const& max) {
  Selection s = shots.selection();
  s.setFocus(shot);
  shots.setSelection(s);
  editor.setMaskMode(0);
  editor.setMaskType(MaskEditor::Box, -1);
  Properties p;
  // The editor's current configuration is read first and only min and max are replaced, so its
  // other parameters go back unchanged. The mode and type are set before this read so that the
  // block already reflects them.
  editor.configuration(&p);
  p.setParam("min", Eigen::Vector3f(min.cast<float>()));
  p.setParam("max", Eigen::Vector3f(max.cast<float>()));
  editor.configure(&p);
}

}  // namespace detail

// The number of shot slots is fixed here and validShot() checks against it, not against the
// current size of the shot set; a negative count becomes zero slots.
XRay2D3DRegistrationInitializationKeyPoints::XRay2D3DRegistrationInitializationKeyPoints(
    XRay2D3DRegistrationAlgorithm& driver)
    : m_driver(driver), m_shotKeyPoints(std::size_t(std::max(driver.numShots(), 0))) {}

bool XRay2D3DRegistrationInitializationKeyPoints::validShot(int shot) const {
  return shot >= 0 && shot < int(m_shotKeyPoints.size());
}

std::map<std::string, Eigen::Vector3d> const& XRay2D3DRegistrationInitializationKeyPoints::shotKeyPoints(
    int shot) const {
  // Static, so the returned reference stays valid after the call.
  static std::map<std::string, Eigen::Vector3d> const empty;
  return validShot(shot) ? m_shotKeyPoints[std::size_t(shot)] : empty;
}

bool XRay2D3DRegistrationInitializationKeyPoints::setShotKeyPoint(int shot, std::string const& name,
                                                                  Eigen::Vector3d const& position) {
  if (!validShot(shot)) {
    Log::error(kCategory, "Invalid shot number{}provided", shot);
    return false;
  }
  // An existing point of the same name is overwritten, and the signal is sent even when the
  // position is the same.
  m_shotKeyPoints[std::size_t(shot)][name] = position;
  m_driver.signalParametersChanged.emitSignal();
  return true;
}

bool XRay2D3DRegistrationInitializationKeyPoints::unsetShotKeyPoint(int shot, std::string const& name) {
  if (!validShot(shot)) {
    Log::error(kCategory, "Invalid shot number{}provided", shot);
    return false;
  }
  // Erasing an unknown name has no effect on the map, but still signals and returns true; false is
  // kept for a bad shot index.
  m_shotKeyPoints[std::size_t(shot)].erase(name);
  m_driver.signalParametersChanged.emitSignal();
  return true;
}

void XRay2D3DRegistrationInitializationKeyPoints::setVolumeKeyPoint(std::string const& name,
                                                                   Eigen::Vector3d const& position) {
  m_volumeKeyPoints[name] = position;
  m_driver.signalParametersChanged.emitSignal();
}

void XRay2D3DRegistrationInitializationKeyPoints::unsetVolumeKeyPoint(std::string const& name) {
  m_volumeKeyPoints.erase(name);
  m_driver.signalParametersChanged.emitSignal();
}

// Each block that is present replaces its whole set of points, while a missing block leaves its
// points alone. With points A and B stored and a block holding just keyPoint_A, A is updated and B
// removed; an empty block removes both. The changes go through the setters, so the driver is
// signalled once per point.
void XRay2D3DRegistrationInitializationKeyPoints::configure(Properties const* p) {
  if (!p) return;
  // Reads the "keyPoint_" entries of a block; an unparsable value keeps the point's old value but still
  // counts as seen, so it is not removed.
  auto readBlock = [&](Properties const& block, bool allow2d, std::map<std::string, Eigen::Vector3d> const& old,
                       auto&& set) {
    std::vector<std::string> seen;
    for (std::string const& key : block.paramNames()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (key.rfind(kPrefix, 0) != 0) continue;
      std::string const name = key.substr(std::string(kPrefix).size());
      seen.push_back(name);
      if (name.empty()) {
        Log::error(kCategory, "invalid parameter keyPoint_ in configuration");
        continue;
      }
      Eigen::Vector3d v;
      Eigen::Vector2d v2;
      // Three components are tried first; a two-component value is accepted for shots alone and
      // gets z = 0.
      if (block.param(key, v)) {
      } else if (allow2d && block.param(key, v2)) {
        v = Eigen::Vector3d(v2.x(), v2.y(), 0);
      } else {
        Log::error(kCategory, "invalid parameter value for {} configuration", key);
        continue;
      }
      set(name, v);
    }
    // Names are collected here and erased by the caller afterwards, because old refers to the live
    // map and erasing inside the loop would invalidate its iterator.
    std::vector<std::string> gone;
    for (auto const& [name, v] : old)
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) gone.push_back(name);
    return gone;
  };
  for (int i = 0; i < int(m_shotKeyPoints.size()); ++i) {
    Properties const* b = p->subProperties("Shot" + std::to_string(i));
    if (!b) continue;
    auto gone = readBlock(*b, true, m_shotKeyPoints[std::size_t(i)],
                          [&](std::string const& n, Eigen::Vector3d const& v) { setShotKeyPoint(i, n, v); });
    for (auto const& n : gone) unsetShotKeyPoint(i, n);
  }
  if (Properties const* b = p->subProperties("Volume")) {
    auto gone = readBlock(*b, false, m_volumeKeyPoints,
                          [&](std::string const& n, Eigen::Vector3d const& v) { setVolumeKeyPoint(n, v); });
    for (auto const& n : gone) unsetVolumeKeyPoint(n);
  }
}

// Shots without points write no block, which configure() reads as "leave unchanged", not as
// "remove all".
void XRay2D3DRegistrationInitializationKeyPoints::configuration(Properties* p) const {
  if (!p) return;
  for (std::size_t i = 0; i < m_shotKeyPoints.size(); ++i) {
    if (m_shotKeyPoints[i].empty()) continue;
    Properties* b = p->subProperties("Shot" + std::to_string(i), true);
    for (auto const& [name, v] : m_shotKeyPoints[i]) b->setParam(kPrefix + name, v);
  }
  if (!m_volumeKeyPoints.empty()) {
    Properties* b = p->subProperties("Volume", true);
    for (auto const& [name, v] : m_volumeKeyPoints) {
      b->setParam(kPrefix + name, v);
      b->setParamAttribute(kPrefix + name, "hidden", "true");
    }
  }
}

// One name shared by the volume and a single shot is enough; whether the pairs suffice for the fit
// is not tested here.
bool XRay2D3DRegistrationInitializationKeyPoints::canInitialize() const {
  for (auto const& [name, v] : m_volumeKeyPoints)
    for (auto const& shot : m_shotKeyPoints)
      if (shot.count(name)) return true;
  return false;
}

std::optional<Eigen::Vector2d> XRay2D3DRegistrationInitializationKeyPoints::forwardProjection(
    std::string const& name, int shot) const {
  auto it = m_volumeKeyPoints.find(name);
  if (it == m_volumeKeyPoints.end()) return std::nullopt;
  return detail::projectToImage(m_driver.shots(), shot, it->second);
}

void XRay2D3DRegistrationInitializationKeyPoints::updateEpipolarLines(int shot, std::string const& name) {
  auto it = validShot(shot) ? m_shotKeyPoints[std::size_t(shot)].find(name) : m_shotKeyPoints.front().end();
  if (!validShot(shot) || it == m_shotKeyPoints[std::size_t(shot)].end()) return;
  SharedImage const* img = m_driver.shots().get(shot);
  if (!img) return;
  // Key points are image coordinates; the lines are computed from the world point of the image plane.
  Eigen::Vector4d const texture = img->imageToTextureMatrix() * Eigen::Vector4d(it->second.x(), it->second.y(), 0, 1);
  // Undoes the image-to-texture w before the depth is set, since the point must sit at 0.5 in true
  // texture units. The z of the key point plays no part.
  Eigen::Vector4d const world = img->textureToWorldMatrix() * Eigen::Vector4d(texture.x() / texture.w(),
                                                                              texture.y() / texture.w(), 0.5, 1);
  // Indexing by name creates the table on first use.
  detail::computeEpipolarLines(m_driver.shots(), shot, world.head<3>() / world.w(), m_epipolarLines[name]);
}

// Empties just the row of this shot and keeps the table's size; an unknown name or a table without
// that row is ignored.
void XRay2D3DRegistrationInitializationKeyPoints::unsetEpipolarLines(int shot, std::string const& name) {
  auto it = m_epipolarLines.find(name);
  if (it == m_epipolarLines.end() || !validShot(shot) || std::size_t(shot) >= it->second.size()) return;
  for (auto& e : it->second[std::size_t(shot)]) e.reset();
}

// Works in four steps: pair the landmarks, drop pairs that do not project, fit the six pose
// values, then add default masks. Every failure is logged or reported as an empty result before
// any mask is touched.
std::optional<InitializationResult> XRay2D3DRegistrationInitializationKeyPoints::initialize(
    ConeBeamGeometry&, SharedImageSet& shots, SharedImageSet const&, MaskEditor* maskEditor) {
  // Bounds the loops by both the shots passed in and the slots made at construction.
  int const n = std::min(shots.size(), int(m_shotKeyPoints.size()));
  struct Pair {
    Eigen::Vector3d volume;
    Eigen::Vector2d shot;
    int frame;
  };
  std::vector<Pair> pairs;
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  for (auto const& [name, v] : m_volumeKeyPoints) {
    // Counts volume points without a partner in any shot too, so the centre does not depend on the
    // matching.
    centre += v;
    for (int j = 0; j < n; ++j) {
      auto it = m_shotKeyPoints[std::size_t(j)].find(name);
      if (it != m_shotKeyPoints[std::size_t(j)].end()) pairs.push_back({v, it->second.head<2>(), j});
    }
  }
  if (!m_volumeKeyPoints.empty()) centre /= double(m_volumeKeyPoints.size());

  // Pairs whose volume point does not project at the start pose cannot give residuals; they are left out.
  std::vector<Pair> used;
  for (Pair const& p : pairs)
    if (detail::projectToImage(shots, p.frame, p.volume)) used.push_back(p);
  // Two residuals per pair, so three pairs give six residuals for the six unknowns. The size is
  // fixed from here on, which is why residual() marks a lost point with NaN instead of dropping
  // it.
  int const m = 2 * int(used.size());
  LevenbergMarquardt lm;
  lm.init(6, m);
  if (!lm.isInitialised()) {
    Log::error(kCategory, "Optimization failed");
    return std::nullopt;
  }
  auto residual = [&](Eigen::VectorXd const& x, int, Eigen::VectorXd& r) {
    Eigen::Matrix4d const E = Pose::eulerToMat(x.data());
    r.resize(m);
    for (std::size_t k = 0; k < used.size(); ++k) {
      Eigen::Vector4d const X = E * used[k].volume.homogeneous();
      auto q = detail::projectToImage(shots, used[k].frame, X.head<3>() / X.w());
      // A point that leaves the projection at a trial pose makes that pose unusable.
      Eigen::Vector2d const d = q ? Eigen::Vector2d(used[k].shot - *q) : Eigen::Vector2d::Constant(NAN);
      r[Eigen::Index(2 * k)] = d.x();
      r[Eigen::Index(2 * k + 1)] = d.y();
    }
  };
  // Central differences: each column takes two residual evaluations, twelve per Jacobian. If a
  // residual is 1.9997 at x + h and 2.0003 at x - h, the entry is -0.0006 / 0.0002 = -3.
  auto jacobian = [&](Eigen::VectorXd const& x, int, Eigen::MatrixXd& J) {
    constexpr double h = 1e-4;
    Eigen::VectorXd rp, rm;
    J.resize(m, 6);
    for (int k = 0; k < 6; ++k) {
      Eigen::VectorXd xp = x, xm = x;
      xp[k] += h;
      xm[k] -= h;
      residual(xp, 0, rp);
      residual(xm, 0, rm);
      J.col(k) = (rp - rm) / (2 * h);
    }
  };
  Eigen::VectorXd x = Eigen::VectorXd::Zero(6);
  Eigen::VectorXd r0;
  residual(x, 0, r0);
  double const e0 = r0.norm();
  // A single pair without a projection makes the whole norm NaN, so the fit is not started from
  // such a pose.
  if (std::isnan(e0)) {
    Log::error(kCategory, "Optimization failed");
    return std::nullopt;
  }
  // With a residual of exactly zero there is nothing to fit, and x stays at its zero start values.
  if (e0 > 0) {
    int const rc = lm.run(x, 0, residual, jacobian, 400, 1e-6, 0.0, nullptr, 0.01);
    if (rc == 3) {
      Log::error(kCategory, "Optimization cancelled");
      return std::nullopt;
    }
    Eigen::VectorXd r;
    // Evaluated again at the final x, because a non-negative return code alone does not show that
    // every pair still projects there.
    residual(x, 0, r);
    if (rc < 0 || !std::isfinite(r.norm())) {
      Log::error(kCategory, "Optimization failed");
      return std::nullopt;
    }
    // Reaching the iteration limit discards the pose, although it is logged as information and not
    // as an error.
    if (rc == 2) {
      Log::info(kCategory, "Maximum number of iterations reached");
      return std::nullopt;
    }
  }
  Log::info(kCategory, "Successfully optimized");
  Eigen::Matrix4d const E = Pose::eulerToMat(x.data());

  if (maskEditor && shots.size() >= 1) {
    // setDefaultMask() moves the focus for each shot, hence the guard around the loop.
    auto guard = m_driver.scopedShotSelection();
    for (int i = 0; i < n; ++i) {
      // A shot that already has a mask keeps it.
      if (maskEditor->mask(i)) continue;
      SharedImage const* img = shots.get(i);
      Eigen::Vector3d const ext = img->descriptor().extent();
      Geometry::AlignedBox box;
      // Dividing by the extent turns mm from the image centre into fractions, -0.5..0.5 inside the
      // image. A flat image may have no depth, so z is not divided by zero.
      for (auto const& [name, s] : m_shotKeyPoints[std::size_t(i)])
        box.add(Eigen::Vector3d(s.x() / ext.x(), s.y() / ext.y(), ext.z() > 0 ? s.z() / ext.z() : 0));
      for (auto const& [name, v] : m_volumeKeyPoints) {
        Eigen::Vector4d const X = E * v.homogeneous();
        // Volume points are projected at the fitted pose, so the box also covers landmarks that
        // were not annotated in this shot.
        auto uv = Utils::project(shots, i, {X.head<3>() / X.w()}, Utils::TextureCoordinates);
        // Texture coordinates (0..1) into the centred units of the box.
        if (uv.size() == 1 && finite(uv[0])) box.add(Eigen::Vector3d(uv[0].x() - 0.5, uv[0].y() - 0.5, 1));
      }
      if (box.isEmpty()) continue;
      auto c = [](double v, double lo, double hi) { return std::clamp(v, lo, hi); };
      // Shifts centred units to 0..1 and widens the box by 0.1 on each side: a minimum of -0.2
      // becomes 0.2 (0.3 less the margin), a maximum of 0.3 becomes 0.9, and 0.45 gives 1.05, cut
      // to 1. The inner clamp keeps points outside the image from pushing a bound beyond the
      // margin.
      Eigen::Vector3d const lo(c(c(box.min().x(), -0.5, 0.5) + 0.4, 0, 1), c(c(box.min().y(), -0.5, 0.5) + 0.4, 0, 1), -1);
      Eigen::Vector3d const hi(c(c(box.max().x(), -0.5, 0.5) + 0.6, 0, 1), c(c(box.max().y(), -0.5, 0.5) + 0.6, 0, 1), 1);
      detail::setDefaultMask(shots, *maskEditor, i, lo, hi);
    }
  }
  return InitializationResult{centre, E.inverse()};
}

}  // namespace Tessarin::CT
