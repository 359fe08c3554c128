/*
 * Turns a mask rule into an explicit 8-bit image by evaluating maskValue at every pixel of the
 * given image. Pixels are read only if the rule needs them; the result takes over the image's
 * matrix.
 */
#include "Lib/Mask.h"

#include "Lib/SharedImage.h"

#include <algorithm>

namespace Tessarin {

std::shared_ptr<SharedImage> Mask::createExplicitMask(SharedImage const& image) const {
  if (!isCompatible(&image)) return nullptr;
  ImageDescriptor const d = image.descriptor();
  MemImage const* pixels = requiresPixelValue() ? image.mem() : nullptr;
  if (requiresPixelValue() && !pixels) return nullptr;
  ImageDescriptor md = d;
  md.setPixelType(PixelType::UByte);
  md.setChannels(1);
  // An identity mapping, so that the stored mask values are read back unchanged.
  md.setShiftAndScale(0.0, 1.0);
  auto out = TypedImage<std::uint8_t>::create(md);
  if (!out) return nullptr;
  // The value vector has four entries; further channels are ignored and absent ones stay 0.
  int const channels = std::min(d.channels(), 4);
  std::uint8_t* p = out->pointer();
  for (int z = 0; z < d.slices(); ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        Eigen::Vector4f value = Eigen::Vector4f::Zero();
        // Capped before narrowing, as 256 would otherwise wrap to 0.
        if (pixels)
          for (int c = 0; c < channels; ++c) value[c] = static_cast<float>(pixels->valueAt(x, y, z, c));
        *p++ = static_cast<std::uint8_t>(std::min(maskValue(Eigen::Vector3i(x, y, z), value), 255u));
      }
  auto mask = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(out)));
  mask->setMatrix(image.matrix());
  return mask;
}

}  // namespace Tessarin
