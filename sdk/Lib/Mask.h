#pragma once
// Base of the masks that can be attached to an image (explicit per-pixel masks, cropping masks...). The image
// shares its mask with whoever else holds it; concrete masks live with the code that needs them.
#include <Eigen/Core>

namespace Tessarin {

class Mask {
public:
  virtual ~Mask() = default;
  /// Whether the pixel (x, y, z) of an image of `size` pixels passes the mask.
  virtual bool isInside(Eigen::Vector3i const& pixel, Eigen::Vector3i const& size) const = 0;
};

}  // namespace Tessarin
