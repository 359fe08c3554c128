#pragma once
// What an image is, without its pixels: pixel type, channel count, extent in pixels, pixel spacing and the
// intensity mapping of its stored numbers.
//
// Intensity mapping: a stored number s represents the value s / scale - shift; a value v is stored as
// (v + shift) * scale. New descriptors have shift 0 and scale 1.
//
// Memory layout of the images described: channels interleaved, then x (width) fastest, then y (rows),
// then slices: element ((z * height + y) * width + x) * channels + c.
#include "Lib/PixelType.h"

#include <Eigen/Core>

#include <cstddef>
#include <optional>
#include <string>

namespace Tessarin {

class ImageDescriptor {
public:
  /// Bits of `isApprox`: which fields take part in the comparison.
  enum CompareFlags : unsigned int {
    ComparePixelType = 0x01,
    CompareShiftScale = 0x02,
    CompareMetric = 0x04,
    CompareChannels = 0x10,
    CompareSize = 0x20,
    CompareSpacing = 0x40,
    CompareAll = 0x77,
  };

  /// An empty descriptor: float, one channel, 0 x 0 x 0 pixels.
  ImageDescriptor() = default;
  ImageDescriptor(PixelType type, Eigen::Vector3i const& size, int channels = 1);
  ImageDescriptor(PixelType type, int width, int height, int slices = 1, int channels = 1);

  PixelType pixelType() const { return m_pixelType; }
  void setPixelType(PixelType t) { m_pixelType = t; }
  /// Bytes per element (`pixelTypeSize` of the pixel type).
  std::size_t typeSize() const { return pixelTypeSize(m_pixelType); }

  int channels() const { return m_channels; }
  void setChannels(int channels) { m_channels = channels; }

  int width() const { return m_size[0]; }
  int height() const { return m_size[1]; }
  int slices() const { return m_size[2]; }
  Eigen::Vector3i const& size() const { return m_size; }
  void setDimensions(Eigen::Vector3i const& size) { m_size = size; }
  void setDimensions(int width, int height, int slices = 1) { m_size = {width, height, slices}; }

  /// 3 with more than one slice, else 2 with more than one row, else 1.
  int dimension() const;

  /// Pixel spacing in mm (x, y, z). The metric flag tells whether the spacing is a physical length; it is set
  /// together with the spacing.
  Eigen::Vector3d const& spacing() const { return m_spacing; }
  bool isMetric() const { return m_isMetric; }
  void setSpacing(Eigen::Vector3d const& spacing, bool isMetric);
  void setSpacing(Eigen::Vector3d const& spacing) { setSpacing(spacing, m_isMetric); }
  /// Physical size per axis: size times spacing.
  Eigen::Vector3d extent() const;

  double shift() const { return m_shift; }
  double scale() const { return m_scale; }
  void setShift(double shift) { m_shift = shift; }
  void setScale(double scale) { m_scale = scale; }
  void setShiftAndScale(double shift, double scale) {
    m_shift = shift;
    m_scale = scale;
  }
  /// Value represented by a stored number, and the stored number of a value.
  double storageToValue(double s) const { return s / m_scale - m_shift; }
  double valueToStorage(double v) const { return (v + m_shift) * m_scale; }

  /// width * height * slices, or nothing when a size is negative or the product overflows.
  std::optional<std::size_t> pixelCount() const;
  /// pixelCount * channels, or nothing on a negative count or overflow.
  std::optional<std::size_t> elementCount() const;
  /// elementCount * typeSize, or nothing on overflow, a negative count or an invalid pixel type.
  std::optional<std::size_t> byteSize() const;
  /// True when the pixel type is valid, the sizes and channels are positive and the byte size fits.
  bool isValid() const;

  /// Field-wise comparison of the fields chosen by `flags`; spacing, shift and scale compare within a
  /// relative tolerance of 1e-6 (spacings within 1e-6 of their magnitude, or 1e-9 absolute near zero).
  bool isApprox(ImageDescriptor const& other, unsigned int flags = CompareAll) const;
  bool operator==(ImageDescriptor const& other) const = default;

  /// "float 64x64x1, 1 channel, spacing 1 1 1" for log lines.
  std::string toString() const;

private:
  PixelType m_pixelType = PixelType::Float;
  int m_channels = 1;
  Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
  Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
  bool m_isMetric = false;
  double m_shift = 0.0;
  double m_scale = 1.0;
};

}  // namespace Tessarin
