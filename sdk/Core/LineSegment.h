#pragma once
// A straight segment between two points, and the shortest segment that connects two segments (closest
// points clamped to both segments). Tests: tests/registration/XRay2D3DRegistrationInitializationTest.cpp.
#include <Eigen/Core>

#include <optional>

namespace Tessarin::Geometry {

class LineSegment {
public:
  LineSegment() = default;
  LineSegment(Eigen::Vector3d const& start, Eigen::Vector3d const& end) : m_start(start), m_end(end) {}

  Eigen::Vector3d const& start() const { return m_start; }
  Eigen::Vector3d const& end() const { return m_end; }
  Eigen::Vector3d direction() const { return m_end - m_start; }
  Eigen::Vector3d midpoint() const { return (m_start + m_end) / 2; }
  double length() const { return direction().norm(); }
  /// Whether start and end coincide: the connection of two segments that meet.
  bool isPoint() const { return m_start == m_end; }

  /// From the closest point on this segment to the closest point on `other`. A single point (start == end)
  /// when the segments meet; nothing when either segment is degenerate or the two are parallel, where the
  /// closest pair is not unique.
  std::optional<LineSegment> shortestConnectingLine(LineSegment const& other) const;

private:
  Eigen::Vector3d m_start = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_end = Eigen::Vector3d::Zero();
};

}  // namespace Tessarin::Geometry
