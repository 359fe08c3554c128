/*
 * Derives counts, byte sizes and comparisons from the descriptor's plain fields. Constructors and
 * setters store what they are given, so negative or huge sizes are caught later: byteSize builds
 * on elementCount, which builds on pixelCount, and an empty result passes up that chain. isValid
 * uses the chain and also demands positive sizes, so an image without pixels can have a byte size
 * of 0 and still be invalid.
 */
#include "Lib/ImageDescriptor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace Tessarin {

namespace {

bool mulChecked(std::size_t a, std::size_t b, std::size_t& out) {
  // Dividing the limit avoids a product that has already wrapped; a zero factor skips the
  // division. On false, out keeps its old value.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
  out = a * b;
  return true;
}

// 1000 and 1000.0005 match through the relative test, while 0 and 1e-8 differ under both. NaN
// matches nothing, itself included.
bool approx(double a, double b) {
  double const diff = std::abs(a - b);
  if (diff <= 1e-9) return true;
  return diff <= 1e-6 * std::max(std::abs(a), std::abs(b));
}

}  // namespace

ImageDescriptor::ImageDescriptor(PixelType type, Eigen::Vector3i const& size, int channels)
    : m_pixelType(type), m_channels(channels), m_size(size) {}

ImageDescriptor::ImageDescriptor(PixelType type, int width, int height, int slices, int channels)
    : m_pixelType(type), m_channels(channels), m_size(width, height, slices) {}

// Looks from the last axis down, so 64x1x5 counts as 3 although it has a single row.
int ImageDescriptor::dimension() const {
  if (m_size[2] > 1) return 3;
  if (m_size[1] > 1) return 2;
  return 1;
}

void ImageDescriptor::setSpacing(Eigen::Vector3d const& spacing, bool isMetric) {
  m_spacing = spacing;
  m_isMetric = isMetric;
}

Eigen::Vector3d ImageDescriptor::extent() const { return m_size.cast<double>().cwiseProduct(m_spacing); }

std::optional<std::size_t> ImageDescriptor::pixelCount() const {
  // Must come before the casts below, where -1 would become a huge unsigned factor. A size of 0 is
  // allowed and gives a count of 0.
  if (m_size.minCoeff() < 0) return std::nullopt;
  std::size_t n = 1;
  for (int i = 0; i < 3; ++i)
    if (!mulChecked(n, static_cast<std::size_t>(m_size[i]), n)) return std::nullopt;
  return n;
}

std::optional<std::size_t> ImageDescriptor::elementCount() const {
  auto n = pixelCount();
  if (!n || m_channels < 0) return std::nullopt;
  std::size_t out = 0;
  if (!mulChecked(*n, static_cast<std::size_t>(m_channels), out)) return std::nullopt;
  return out;
}

std::optional<std::size_t> ImageDescriptor::byteSize() const {
  auto n = elementCount();
  std::size_t const ts = typeSize();
  if (!n || ts == 0) return std::nullopt;
  std::size_t out = 0;
  if (!mulChecked(*n, ts, out)) return std::nullopt;
  // Leave headroom for alignment padding and signed offsets.
  if (out > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2) return std::nullopt;
  return out;
}

bool ImageDescriptor::isValid() const {
  return isValidPixelType(pixelTypeCode(m_pixelType)) && m_size.minCoeff() > 0 && m_channels > 0 &&
         byteSize().has_value();
}

// Fields whose bit is clear are ignored, so flags of 0 match any two descriptors.
bool ImageDescriptor::isApprox(ImageDescriptor const& o, unsigned int flags) const {
  if ((flags & ComparePixelType) && m_pixelType != o.m_pixelType) return false;
  if ((flags & CompareChannels) && m_channels != o.m_channels) return false;
  if ((flags & CompareSize) && m_size != o.m_size) return false;
  if (flags & CompareSpacing)
    for (int i = 0; i < 3; ++i)
      if (!approx(m_spacing[i], o.m_spacing[i])) return false;
  if ((flags & CompareMetric) && m_isMetric != o.m_isMetric) return false;
  if ((flags & CompareShiftScale) && (!approx(m_shift, o.m_shift) || !approx(m_scale, o.m_scale))) return false;
  return true;
}

std::string ImageDescriptor::toString() const {
  return fmt::format("{} {}x{}x{}, {} channel{}, spacing {} {} {}", pixelTypeName(m_pixelType), m_size[0],
                     m_size[1], m_size[2], m_channels, m_channels == 1 ? "" : "s", m_spacing[0], m_spacing[1],
                     m_spacing[2]);
}

}  // namespace Tessarin
