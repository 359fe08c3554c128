#pragma once
// Base of every host image: a descriptor plus the pixels in one location. `MemImage` keeps them in main
// memory; the GL layer's `GlImage` keeps them in a texture. `SharedImage` ties one of each together.
#include "Lib/ImageDescriptor.h"

#include <Eigen/Core>

namespace Tessarin {

class Image {
public:
  /// Where the pixels live.
  enum Location : int { Memory = 1, Gpu = 2 };
  using Type = PixelType;

  virtual ~Image() = default;
  virtual Location location() const = 0;

  ImageDescriptor const& descriptor() const { return m_descriptor; }

  PixelType type() const { return m_descriptor.pixelType(); }
  int width() const { return m_descriptor.width(); }
  int height() const { return m_descriptor.height(); }
  int slices() const { return m_descriptor.slices(); }
  int channels() const { return m_descriptor.channels(); }
  Eigen::Vector3i const& size() const { return m_descriptor.size(); }

  /// Spacing, metric flag and intensity mapping may change without touching the pixels.
  void setSpacing(Eigen::Vector3d const& spacing, bool isMetric) { m_descriptor.setSpacing(spacing, isMetric); }
  void setShift(double shift) { m_descriptor.setShift(shift); }
  void setScale(double scale) { m_descriptor.setScale(scale); }
  double shift() const { return m_descriptor.shift(); }
  double scale() const { return m_descriptor.scale(); }
  /// Copies spacing, metric flag, shift and scale from another descriptor (the pixel layout stays).
  void setAttributesFrom(ImageDescriptor const& d) {
    m_descriptor.setSpacing(d.spacing(), d.isMetric());
    m_descriptor.setShiftAndScale(d.shift(), d.scale());
  }

protected:
  Image() = default;
  explicit Image(ImageDescriptor const& d) : m_descriptor(d) {}
  Image(Image const&) = default;
  Image& operator=(Image const&) = default;

  ImageDescriptor m_descriptor;
};

}  // namespace Tessarin
