/*
 * Stores a box as the image size plus a border width at each end of every axis and tests pixels
 * against it; inversion is applied on top, in maskValue() and empty().
 */
#include "Lib/CroppingMask.h"

#include "Lib/SharedImage.h"

namespace Tessarin {

CroppingMask::CroppingMask(Eigen::Vector3i const& size) : m_size(size.cwiseMax(0)) {}

CroppingMask::CroppingMask(Eigen::Vector3i const& size, Eigen::Vector3i const& lower, Eigen::Vector3i const& upper,
                           bool inverted)
    : m_size(size.cwiseMax(0)), m_inverted(inverted) {
  setBorder(lower, upper);
}

void CroppingMask::setBorder(Eigen::Vector3i const& lower, Eigen::Vector3i const& upper) {
  m_lower = lower.cwiseMax(0);
  m_upper = upper.cwiseMax(0);
}

bool CroppingMask::empty() const {
  bool boxEmpty = false, boxAll = true;
  for (int a = 0; a < 3; ++a) {
    if (m_size[a] <= 0) return true;
    // Borders 4 and 6 on a size of 10 leave nothing, while 4 and 5 leave index 4.
    if (m_lower[a] + m_upper[a] >= m_size[a]) boxEmpty = true;
    if (m_lower[a] > 0 || m_upper[a] > 0) boxAll = false;
  }
  // Inverted, no pixel is inside only if the box fills the whole image, that is, without any
  // border.
  return m_inverted ? boxAll : boxEmpty;
}

bool CroppingMask::inBox(Eigen::Vector3i const& p) const {
  for (int a = 0; a < 3; ++a)
    if (p[a] < m_lower[a] || p[a] >= m_size[a] - m_upper[a]) return false;
  return true;
}

// Positions beyond the image are outside the box, so an inverted mask gives 1 for them.
unsigned CroppingMask::maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const {
  return inBox(p) != m_inverted ? 1u : 0u;
}

bool CroppingMask::isCompatible(SharedImage const* image) const {
  return image && image->descriptor().size() == m_size;
}

}  // namespace Tessarin
