/*
 * Fits the curve once in the constructor with Eigen's spline module, which stays hidden behind
 * Impl. Below two points m_impl stays null and operator() falls back on the points.
 */
#include "Seg/Spline.h"

#include <unsupported/Eigen/Splines>

#include <algorithm>

namespace Tessarin {

struct Spline::Impl {
  Eigen::Spline3d curve;
};

Spline::Spline(std::vector<Eigen::Vector3d> controlPoints) : m_points(std::move(controlPoints)) {
  if (m_points.size() < 2) return;
  Eigen::Matrix3Xd pts(3, Eigen::Index(m_points.size()));
  for (std::size_t i = 0; i < m_points.size(); ++i) pts.col(Eigen::Index(i)) = m_points[i];
  // Two points give a straight line, three a quadratic, four or more a cubic.
  int const degree = std::min<int>(3, int(m_points.size()) - 1);
  m_impl = std::make_unique<Impl>(Impl{Eigen::SplineFitting<Eigen::Spline3d>::Interpolate(pts, degree)});
}
Spline::Spline() = default;
// Defined here because unique_ptr can delete Impl only where it is complete.
Spline::~Spline() = default;
// The fitted curve is cloned, not fitted again, and the copies share nothing.
Spline::Spline(Spline const& other)
    : m_points(other.m_points), m_impl(other.m_impl ? std::make_unique<Impl>(*other.m_impl) : nullptr) {}
Spline& Spline::operator=(Spline const& other) {
  if (this != &other) {
    m_points = other.m_points;
    m_impl = other.m_impl ? std::make_unique<Impl>(*other.m_impl) : nullptr;
  }
  return *this;
}

Eigen::Vector3d Spline::operator()(double t) const {
  if (!m_impl) return m_points.empty() ? Eigen::Vector3d::Zero() : m_points.front();
  return m_impl->curve(std::clamp(t, 0.0, 1.0));
}

double Spline::length(int samples) const {
  double l = 0;
  // Sums chords, so bends are cut slightly short.
  for (int i = 0; i < samples; ++i) l += ((*this)(double(i + 1) / samples) - (*this)(double(i) / samples)).norm();
  return l;
}

}  // namespace Tessarin
