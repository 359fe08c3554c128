#pragma once
// A box mask: inside (value 1) are the pixels of an image of the mask's size that lie at least `lower` pixels
// from the low end and `upper` pixels from the high end of every axis. With borders (0, 0, k) at both ends it
// keeps the slices [k, d - k) of a volume of d slices. Applies to images of its width, height and slices; it
// has no GPU form of its own (GPU users take its explicit image). Tests: tests/sdk/Lib/CroppingMaskTest.
#include "Lib/Mask.h"

namespace Tessarin {

class CroppingMask : public Mask {
public:
  explicit CroppingMask(Eigen::Vector3i const& size);

  /// The border widths at the low and the high end of x, y and slices (negative widths count as 0).
  void setBorder(Eigen::Vector3i const& lower, Eigen::Vector3i const& upper);
  Eigen::Vector3i const& lowerBorder() const { return m_lower; }
  Eigen::Vector3i const& upperBorder() const { return m_upper; }
  Eigen::Vector3i const& size() const { return m_size; }
  /// Whether any pixel is inside.
  bool empty() const;

  unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const override;
  bool isCompatible(SharedImage const* image) const override;

private:
  Eigen::Vector3i m_size;
  Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
  Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
};

}  // namespace Tessarin
