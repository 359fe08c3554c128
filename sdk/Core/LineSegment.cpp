/*
 * Finds the closest points of two segments from the line parameters s and t, each limited to [0,
 * 1].
 */
#include "Core/LineSegment.h"

#include <algorithm>
#include <cmath>

namespace Tessarin::Geometry {

std::optional<LineSegment> LineSegment::shortestConnectingLine(LineSegment const& other) const {
  Eigen::Vector3d const d1 = direction(), d2 = other.direction(), r = m_start - other.m_start;
  double const a = d1.squaredNorm(), e = d2.squaredNorm();
  if (a <= 0 || e <= 0) return std::nullopt;
  double const b = d1.dot(d2), c = d1.dot(r), f = d2.dot(r);
  double const denom = a * e - b * b;
  // Relative test: sin^2 of the angle between the directions.
  if (denom <= 1e-14 * a * e) return std::nullopt;
  double s = std::clamp((b * f - c * e) / denom, 0.0, 1.0);
  double t = (b * s + f) / e;
  // Limiting t moves the point on the other segment, so s is solved again for it: t = 1.5 becomes
  // 1 and s becomes (b - c) / a, limited in turn.
  if (t < 0 || t > 1) {
    t = std::clamp(t, 0.0, 1.0);
    s = std::clamp((b * t - c) / a, 0.0, 1.0);
  }
  Eigen::Vector3d const p = m_start + s * d1, q = other.m_start + t * d2;
  double const scale = std::max({m_start.norm(), m_end.norm(), other.m_start.norm(), other.m_end.norm(), 1.0});
  // Rounding leaves a tiny gap where segments meet; passing p twice makes the exact comparison in
  // isPoint() hold.
  if ((p - q).norm() <= 1e-12 * scale) return LineSegment(p, p);
  return LineSegment(p, q);
}

}  // namespace Tessarin::Geometry
