#pragma once
// A box mask over images of one size: the box holds the pixels at least `lower` pixels from the low end and
// `upper` pixels from the high end of every axis (borders (0, 0, k) at both ends keep the slices [k, d - k)
// of a volume of d slices). Not inverted, the box is inside (value 1); inverted, exactly the pixels outside
// it are (the outer region of a region-of-interest reconstruction). Applies to images of its width, height
// and slices. Its GPU form is rendered by GlMask::createExplicitMaskGl. Tests: tests/sdk/Lib/CroppingMaskTest.
#include "Lib/Mask.h"

namespace Tessarin {

class CroppingMask : public Mask {
public:
  /// No border: every pixel of an image of that size is inside.
  explicit CroppingMask(Eigen::Vector3i const& size);
  CroppingMask(Eigen::Vector3i const& size, Eigen::Vector3i const& lower, Eigen::Vector3i const& upper,
               bool inverted = false);

  /// The border widths at the low and the high end of x, y and slices (negative widths count as 0).
  void setBorder(Eigen::Vector3i const& lower, Eigen::Vector3i const& upper);
  void setInverted(bool inverted) { m_inverted = inverted; }

  Eigen::Vector3i const& lower() const { return m_lower; }
  Eigen::Vector3i const& upper() const { return m_upper; }
  Eigen::Vector3i const& lowerBorder() const { return m_lower; }
  Eigen::Vector3i const& upperBorder() const { return m_upper; }
  Eigen::Vector3i const& size() const { return m_size; }
  bool inverted() const { return m_inverted; }
  /// Whether no pixel is inside.
  bool empty() const;
  /// Whether the pixel lies in the box (whatever `inverted` says).
  bool inBox(Eigen::Vector3i const& position) const;

  unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const override;
  bool isCompatible(SharedImage const* image) const override;

private:
  Eigen::Vector3i m_size;
  Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
  Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
  bool m_inverted = false;
};

}  // namespace Tessarin
