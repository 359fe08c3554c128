#pragma once
// Small geometric fits and bounding boxes.
#include <Eigen/Core>

#include <limits>
#include <vector>

namespace Tessarin::Geometry {

/// Least-squares circle through 3-D points. On success (return 0): centre, radius and a rotation such that
/// q = rotation * (p - centre) has z near 0 for points on the circle; the rotation's third row is the plane
/// normal. In-plane axes: x points from the centre towards the first point, and the normal is oriented so
/// that the points run counter-clockwise about it from the first to the second. The residual, when asked
/// for, is the root-mean-square distance of the points to the circle. With refine, the algebraic fit is
/// followed by a few Gauss-Newton steps on the geometric distance within the plane.
/// Returns 1 for fewer than three points and 2 for (nearly) collinear or coincident points; the outputs are
/// then left unchanged.
int fitCircle3D(std::vector<Eigen::Vector3d> const& points, Eigen::Vector3d& centre, double& radius,
                Eigen::Matrix3d& rotation, double* residual = nullptr, bool refine = false);

/// Axis-aligned box; empty until the first point is added.
class AlignedBox {
public:
  AlignedBox() = default;
  AlignedBox(Eigen::Vector3d const& a, Eigen::Vector3d const& b) : m_min(a.cwiseMin(b)), m_max(a.cwiseMax(b)) {}

  bool isEmpty() const { return (m_min.array() > m_max.array()).any(); }
  void add(Eigen::Vector3d const& p) {
    m_min = m_min.cwiseMin(p);
    m_max = m_max.cwiseMax(p);
  }
  void add(AlignedBox const& other) {
    if (other.isEmpty())
      return;
    add(other.m_min);
    add(other.m_max);
  }
  void clear() { *this = AlignedBox(); }
  bool contains(Eigen::Vector3d const& p) const {
    return !isEmpty() && (p.array() >= m_min.array()).all() && (p.array() <= m_max.array()).all();
  }
  Eigen::Vector3d const& min() const { return m_min; }
  Eigen::Vector3d const& max() const { return m_max; }
  /// Zero for an empty box.
  Eigen::Vector3d size() const { return isEmpty() ? Eigen::Vector3d::Zero() : (m_max - m_min).eval(); }
  Eigen::Vector3d center() const { return isEmpty() ? Eigen::Vector3d::Zero() : ((m_min + m_max) / 2).eval(); }

private:
  Eigen::Vector3d m_min = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d m_max = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());
};

/// n unit vectors spread evenly over the sphere along a golden-angle spiral from the north to the south pole.
std::vector<Eigen::Vector3d> uniformDistributedPointsOnSphere(int n);
/// n unit vectors at equal angles around the circle, the first along +x.
std::vector<Eigen::Vector2d> uniformDistributedPointsOnCircle(int n);

}  // namespace Tessarin::Geometry
