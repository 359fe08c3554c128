/*
 * Turns a flat vector of parameters into one rigid matrix per frame. The settings are first
 * resolved into a role for each control point; free points then take six values each from the
 * vector, and the points, sorted by location, are interpolated at each frame's time.
 * computeMatrices does this without touching the model: applyParameters stores its result, and fit
 * probes it to build a linear system. Settings are read anew at each call, so a vector fits only
 * settings that give the same free points and locations.
 */
#include "Lib/MotionModel.h"

#include <algorithm>
#include <array>

#include <Eigen/QR>

#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"

namespace Tessarin {

// m_matrices is sized from m_numFrames, which works because the header declares m_numFrames first
// and members are initialised in that order.
MotionModel::MotionModel(int numFrames)
    : m_numFrames(std::max(numFrames, 1)),
      m_matrices(static_cast<size_t>(m_numFrames), Eigen::Matrix4d::Identity()) {}

void MotionModel::setNumberOfFrames(int numFrames) {
  m_numFrames = std::max(numFrames, 1);
  m_matrices.assign(static_cast<size_t>(m_numFrames), Eigen::Matrix4d::Identity());
}

int MotionModel::controlPointCount() const { return std::max(p_numControlPoints.value(), 1); }

// Linking takes precedence over an unused last point. With a single control point only the
// first-point flag counts, because front and back are then the same element.
std::vector<MotionModel::Role> MotionModel::roles() const {
  int const n = controlPointCount();
  std::vector<Role> r(static_cast<size_t>(n), Role::Free);
  if (!p_useFirstControlPoint.value())
    r.front() = Role::Identity;
  if (n > 1) {
    if (p_linkLastCPWithPrevious.value())
      r.back() = Role::LinkedToPrevious;
    else if (!p_useLastControlPoint.value())
      r.back() = Role::Identity;
  }
  return r;
}

int MotionModel::numberOfControlPointsToOptimize() const {
  auto const r = roles();
  return static_cast<int>(std::count(r.begin(), r.end(), Role::Free));
}

// The two end points keep their locations, so one or two control points leave nothing to free; the
// clamp stops a single point from giving -1.
int MotionModel::numberOfControlPointLocationsToOptimize() const {
  return p_optimizeCPPositions.value() ? std::max(controlPointCount() - 2, 0) : 0;
}

std::vector<Eigen::Matrix4d> MotionModel::computeMatrices(int count, double const* values, int numFrames) const {
  // Checked before any value is read. A null pointer is accepted with a count of 0, which happens
  // when every point is pinned or linked.
  if (count != numberOfParameters() || (count > 0 && !values) || numFrames < 1) {
    Log::error("MotionModel", "{} parameter values given for {} expected (over {} frames); motion unchanged", count,
               numberOfParameters(), numFrames);
    return {};
  }
  int const n = controlPointCount();
  auto const role = roles();
  using Pose6 = std::array<double, 6>;
  struct Point {
    double location;
    Pose6 pose;
  };
  std::vector<Point> points(static_cast<size_t>(n));
  // Counts the free points met so far, so pinned points leave no gap in the vector. With three
  // points and the first pinned, point 1 reads values 0 to 5 and point 2 values 6 to 11; 6 * next
  // is then 12, where the locations start.
  int next = 0;
  for (int i = 0; i < n; ++i) {
    Point& p = points[static_cast<size_t>(i)];
    p.location = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
    p.pose.fill(0.0);
    if (role[static_cast<size_t>(i)] == Role::Free) {
      std::copy(values + 6 * next, values + 6 * next + 6, p.pose.begin());
      ++next;
    } else if (role[static_cast<size_t>(i)] == Role::LinkedToPrevious) {
      // The previous pose is already filled in because the loop runs upwards, and i is at least 1
      // because roles links a point only when there are two or more.
      p.pose = points[static_cast<size_t>(i - 1)].pose;
    }
  }
  int const freeLocations = numberOfControlPointLocationsToOptimize();
  for (int j = 0; j < freeLocations; ++j)
    points[static_cast<size_t>(j + 1)].location = std::clamp(values[6 * next + j], 0.0, 1.0);
  // Interpolation needs ascending locations, and free ones may cross. Stability keeps points at
  // equal locations in index order, so an inner point clamped to 1 stays before the last point,
  // whose pose then holds at t = 1. Links were resolved above, hence by index and not by location.
  std::stable_sort(points.begin(), points.end(),
                   [](Point const& a, Point const& b) { return a.location < b.location; });

  std::vector<Eigen::Matrix4d> out;
  out.reserve(static_cast<size_t>(numFrames));
  for (int f = 0; f < numFrames; ++f) {
    double const t = numFrames > 1 ? static_cast<double>(f) / (numFrames - 1) : 0.0;
    // Last point at or before t (the first one when t lies before every point).
    size_t a = 0;
    while (a + 1 < points.size() && points[a + 1].location <= t)
      ++a;
    Pose6 pose = points[a].pose;
    // With three evenly spaced points and five frames, frame 3 has t = 0.75: a is 1 (location
    // 0.5), the span is 0.5 and w is 0.5, so the pose is halfway between points 1 and 2.
    if (!p_blockMode.value() && a + 1 < points.size() && t > points[a].location) {
      Point const& b = points[a + 1];
      double const span = b.location - points[a].location;
      double const w = span > 0 ? (t - points[a].location) / span : 0.0;
      for (size_t k = 0; k < 6; ++k)
        pose[k] = (1.0 - w) * points[a].pose[k] + w * b.pose[k];
    }
    // The six values are blended before the matrix is built, each angle on its own: halfway
    // between 170 and -170 degrees is 0, not 180.
    out.push_back(Pose::eulerToMat(pose.data()));
  }
  return out;
}

bool MotionModel::applyParameters(int count, double const* values) {
  auto m = computeMatrices(count, values, m_numFrames);
  // A successful call returns at least one matrix, since m_numFrames is never below 1, so empty
  // can only mean refusal.
  if (m.empty())
    return false;
  m_matrices = std::move(m);
  return true;
}

std::vector<double> MotionModel::fit(std::vector<Eigen::Matrix4d> const& matrices) {
  if (static_cast<int>(matrices.size()) != m_numFrames) {
    Log::error("MotionModel", "{} matrices given to fit a motion over {} frames", matrices.size(), m_numFrames);
    return {};
  }
  int const poses = 6 * numberOfControlPointsToOptimize();
  int const count = numberOfParameters();
  std::vector<double> x(static_cast<size_t>(count), 0.0);
  int const n = controlPointCount();
  // Runs only when inner locations are free, which takes at least three points, so n - 1 is not
  // zero.
  for (int j = 0; j < count - poses; ++j)
    x[static_cast<size_t>(poses + j)] = static_cast<double>(j + 1) / (n - 1);
  // Column k: the frames' poses for a unit value of pose parameter k.
  Eigen::MatrixXd A(6 * m_numFrames, poses);
  Eigen::VectorXd b(6 * m_numFrames);
  for (int f = 0; f < m_numFrames; ++f)
    Pose::matToEuler(matrices[static_cast<size_t>(f)], b.data() + 6 * f);
  // Each probe sets one pose value to 1 and leaves the others 0, with the locations fixed, so the
  // resulting frame poses are that parameter's column.
  for (int k = 0; k < poses; ++k) {
    std::vector<double> unit = x;
    unit[static_cast<size_t>(k)] = 1.0;
    auto const m = computeMatrices(count, unit.data(), m_numFrames);
    for (int f = 0; f < m_numFrames; ++f) {
      double pose[6];
      Pose::matToEuler(m[static_cast<size_t>(f)], pose);
      for (int r = 0; r < 6; ++r) A(6 * f + r, k) = pose[r];
    }
  }
  if (poses > 0) {
    // This decomposition also copes with dependent columns and gives the smallest solution. Three
    // free points over two frames leave the middle point without influence, so its six values come
    // out as 0.
    Eigen::VectorXd const y = A.completeOrthogonalDecomposition().solve(b);
    for (int k = 0; k < poses; ++k) x[static_cast<size_t>(k)] = y[k];
  }
  // Makes matrices() agree with the returned vector, which is also empty when no parameter is
  // free.
  applyParameters(count, x.data());
  return x;
}

// The stored matrices are not compared, so two models holding different motions can be equal.
bool MotionModel::operator==(MotionModel const& other) const {
  return m_numFrames == other.m_numFrames && p_numControlPoints.value() == other.p_numControlPoints.value() &&
         p_useFirstControlPoint.value() == other.p_useFirstControlPoint.value() &&
         p_useLastControlPoint.value() == other.p_useLastControlPoint.value() &&
         p_optimizeCPPositions.value() == other.p_optimizeCPPositions.value() &&
         p_linkLastCPWithPrevious.value() == other.p_linkLastCPWithPrevious.value() &&
         p_blockMode.value() == other.p_blockMode.value();
}

}  // namespace Tessarin
