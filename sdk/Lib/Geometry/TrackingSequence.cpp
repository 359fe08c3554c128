/*
 * Stores recorded poses with an optional parallel list of timestamps and answers queries by sample
 * index or by time. Both matrix overloads wrap the raw pose in registration and calibration;
 * rawAtTime does the search and blending underneath and relies on matrix(double) to rule out an
 * empty sequence. Timestamps steer a time query only while both lists have the same length.
 */
#include "Lib/Geometry/TrackingSequence.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Tessarin {

TrackingSequence::TrackingSequence(std::vector<Eigen::Matrix4d> rawMatrices, std::vector<double> timestamps)
    : m_raw(std::move(rawMatrices)), m_timestamps(std::move(timestamps)) {}

void TrackingSequence::add(Eigen::Matrix4d const& raw) { m_raw.push_back(raw); }

void TrackingSequence::add(Eigen::Matrix4d const& raw, double timestamp) {
  m_raw.push_back(raw);
  m_timestamps.push_back(timestamp);
}

void TrackingSequence::clear() {
  m_raw.clear();
  m_timestamps.clear();
}

Eigen::Matrix4d TrackingSequence::rawMatrix(int index) const {
  if (index < 0 || index >= static_cast<int>(m_raw.size()))
    return Eigen::Matrix4d::Identity();
  return m_raw[static_cast<size_t>(index)];
}

Eigen::Matrix4d TrackingSequence::matrix(int index) const {
  if (index < 0 || index >= static_cast<int>(m_raw.size()))
    return Eigen::Matrix4d::Identity();
  return m_registration * m_raw[static_cast<size_t>(index)] * m_calibration;
}

Eigen::Matrix4d TrackingSequence::matrix(double time) const {
  if (m_raw.empty())
    return Eigen::Matrix4d::Identity();
  return m_registration * rawAtTime(time) * m_calibration;
}

double TrackingSequence::timestamp(int index) const {
  if (index < 0 || index >= static_cast<int>(m_timestamps.size()))
    return 0.0;
  return m_timestamps[static_cast<size_t>(index)];
}

// Needs at least one sample. When the list lengths differ, as after mixing the two add overloads,
// the first sample is returned for any time.
Eigen::Matrix4d TrackingSequence::rawAtTime(double time) const {
  if (!hasTimestamps())
    return m_raw.front();
  double const t = time - m_temporalOffset;
  // upper_bound finds the first timestamp above t, so lo is the last one at or below it. With
  // timestamps 10 and 20, offset 2 and time 17, t is 15, hi is 1 and a is 0.5.
  auto const it = std::upper_bound(m_timestamps.begin(), m_timestamps.end(), t);
  if (it == m_timestamps.begin())
    return m_raw.front();
  if (it == m_timestamps.end())
    return m_raw.back();
  size_t const hi = static_cast<size_t>(it - m_timestamps.begin());
  size_t const lo = hi - 1;
  double const span = m_timestamps[hi] - m_timestamps[lo];
  double const a = span > 0 ? (t - m_timestamps[lo]) / span : 0.0;
  Eigen::Matrix4d const& A = m_raw[lo];
  Eigen::Matrix4d const& B = m_raw[hi];
  // A pose with 0 in its bottom-right corner is not blended: the nearer sample is returned whole,
  // B from a = 0.5 on.
  if (A(3, 3) == 0.0 || B(3, 3) == 0.0)
    return a < 0.5 ? A : B;
  Eigen::Quaterniond const qa(Eigen::Matrix3d(A.block<3, 3>(0, 0)));
  Eigen::Quaterniond const qb(Eigen::Matrix3d(B.block<3, 3>(0, 0)));
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.block<3, 3>(0, 0) = qa.normalized().slerp(a, qb.normalized()).toRotationMatrix();
  out.block<3, 1>(0, 3) = (1 - a) * A.block<3, 1>(0, 3) + a * B.block<3, 1>(0, 3);
  return out;
}

}  // namespace Tessarin
