#pragma once
// A mask given pixel by pixel: an unsigned 8-bit one-channel image whose value at a pixel is the mask value
// (0 outside). Its size is fixed; the mask applies to images of that width and height (any slice of a
// one-slice mask image reads slice 0).
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"

#include <memory>

namespace Tessarin {

class ExplicitMask : public Mask {
public:
  /// Takes the mask image (uint8, one channel); an image of another type or channel count gives an empty mask.
  explicit ExplicitMask(std::shared_ptr<SharedImage> image);
  /// A new mask image of the size (width, height, slices) filled with `value`.
  ExplicitMask(Eigen::Vector3i const& size, unsigned char value);

  /// A mask of `image`'s values (uint8, one channel) or null for another pixel type or channel count.
  static std::unique_ptr<ExplicitMask> convert(std::shared_ptr<SharedImage> image);

  unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const override;
  bool isCompatible(SharedImage const* image) const override;

  /// The mask image, or null for an empty mask.
  TypedImage<std::uint8_t> const* maskImageTyped() const;
  SharedImage const* maskImage() const { return m_image.get(); }
  /// The mask image for writing (call setDirtyMem after writing its CPU copy).
  SharedImage* maskImage() { return m_image.get(); }

private:
  std::shared_ptr<SharedImage> m_image;
};

}  // namespace Tessarin
