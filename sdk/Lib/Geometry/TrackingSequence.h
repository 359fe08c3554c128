#pragma once
// A sequence of tracked poses (for example of an optical tracker), optionally time-stamped.
//
// The pose of a sample is  registration * raw * calibration : the calibration maps from the tracked object's
// own frame to the tracker marker, the registration from the tracker's frame to the world. With both at
// the identity the raw tracked poses come back unchanged.
//
// Queries by time shift the sample times by the temporal offset (sample i is taken at timestamp(i) + offset),
// interpolate between the two neighbouring samples (translation linearly, rotation by slerp) and clamp to
// the first and last sample outside the recorded interval. Timestamps are expected in ascending order.
#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tessarin {

class TrackingSequence {
public:
  TrackingSequence() = default;
  explicit TrackingSequence(std::vector<Eigen::Matrix4d> rawMatrices, std::vector<double> timestamps = {});
  TrackingSequence(TrackingSequence const&) = default;
  TrackingSequence& operator=(TrackingSequence const&) = default;
  virtual ~TrackingSequence() = default;

  /// Number of samples.
  virtual int size() const { return static_cast<int>(m_raw.size()); }

  void add(Eigen::Matrix4d const& raw);
  void add(Eigen::Matrix4d const& raw, double timestamp);
  void clear();

  /// Tracked pose of sample i with calibration and registration; the identity outside [0, size()).
  Eigen::Matrix4d matrix(int index) const;
  /// Tracked pose at a time (see the header comment); the identity for an empty sequence.
  Eigen::Matrix4d matrix(double time) const;
  /// Raw pose of sample i as recorded; the identity outside [0, size()).
  Eigen::Matrix4d rawMatrix(int index) const;

  /// True when every sample has a timestamp.
  bool hasTimestamps() const { return !m_raw.empty() && m_timestamps.size() == m_raw.size(); }
  double timestamp(int index) const;
  std::vector<double> const& timestamps() const { return m_timestamps; }

  void setTemporalOffset(double offset) { m_temporalOffset = offset; }
  double temporalOffset() const { return m_temporalOffset; }
  void setRegistration(Eigen::Matrix4d const& m) { m_registration = m; }
  Eigen::Matrix4d const& registration() const { return m_registration; }
  void setCalibration(Eigen::Matrix4d const& m) { m_calibration = m; }
  Eigen::Matrix4d const& calibration() const { return m_calibration; }

  void setName(std::string name) { m_name = std::move(name); }
  std::string const& name() const { return m_name; }

private:
  Eigen::Matrix4d rawAtTime(double time) const;

  std::vector<Eigen::Matrix4d> m_raw;
  std::vector<double> m_timestamps;
  double m_temporalOffset = 0.0;
  Eigen::Matrix4d m_registration = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
  std::string m_name;
};

}  // namespace Tessarin
