#include "Lib/CroppingMask.h"

#include "Lib/SharedImage.h"

namespace Tessarin {

CroppingMask::CroppingMask(Eigen::Vector3i const& size) : m_size(size.cwiseMax(0)) {}

void CroppingMask::setBorder(Eigen::Vector3i const& lower, Eigen::Vector3i const& upper) {
  m_lower = lower.cwiseMax(0);
  m_upper = upper.cwiseMax(0);
}

bool CroppingMask::empty() const {
  for (int a = 0; a < 3; ++a)
    if (m_lower[a] + m_upper[a] >= m_size[a]) return true;
  return false;
}

unsigned CroppingMask::maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const {
  for (int a = 0; a < 3; ++a)
    if (p[a] < m_lower[a] || p[a] >= m_size[a] - m_upper[a]) return 0;
  return 1;
}

bool CroppingMask::isCompatible(SharedImage const* image) const {
  return image && image->descriptor().size() == m_size;
}

}  // namespace Tessarin
