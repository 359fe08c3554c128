#include "Lib/ExplicitMask.h"

namespace Tessarin {

namespace {
bool fits(SharedImage const* image) {
  if (!image || !image->valid()) return false;
  ImageDescriptor const& d = image->descriptor();
  return d.pixelType() == PixelType::UByte && d.channels() == 1;
}
}  // namespace

ExplicitMask::ExplicitMask(std::shared_ptr<SharedImage> image) : m_image(fits(image.get()) ? std::move(image) : nullptr) {}

ExplicitMask::ExplicitMask(Eigen::Vector3i const& size, unsigned char value) {
  auto mem = TypedImage<std::uint8_t>::create(size.cwiseMax(0), 1);
  mem->fill(value);
  m_image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

std::unique_ptr<ExplicitMask> ExplicitMask::convert(std::shared_ptr<SharedImage> image) {
  if (!fits(image.get())) return nullptr;
  return std::make_unique<ExplicitMask>(std::move(image));
}

TypedImage<std::uint8_t> const* ExplicitMask::maskImageTyped() const {
  return m_image ? m_image->typedMem<std::uint8_t>() : nullptr;
}

unsigned ExplicitMask::maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const {
  auto const* m = maskImageTyped();
  if (!m || p[0] < 0 || p[1] < 0 || p[0] >= m->width() || p[1] >= m->height()) return 0;
  int z = m->slices() == 1 ? 0 : p[2];
  if (z < 0 || z >= m->slices()) return 0;
  return m->at(p[0], p[1], z);
}

bool ExplicitMask::isCompatible(SharedImage const* image) const {
  auto const* m = maskImageTyped();
  if (!image || !m) return false;
  ImageDescriptor const& d = image->descriptor();
  return d.width() == m->width() && d.height() == m->height() && (m->slices() == 1 || d.slices() == m->slices());
}

}  // namespace Tessarin
