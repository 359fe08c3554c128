#pragma once
// Base of the masks that can be attached to an image (explicit per-pixel masks, cropping masks, masks made
// of an image expression...). The image shares its mask with whoever else holds it; concrete masks live with
// the code that needs them.
//
// A mask gives every pixel an unsigned value, 0 meaning outside. Masks that need the pixel's own value say
// so with requiresPixelValue(); callers then pass the pixel's first four channels (real values, 0 for
// missing channels). A mask with a GPU form returns it from glMask(): GLSL code that programs include, see
// GL/GlMask.h for its contract.
#include "Core/Configurable.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tessarin {

class GlMask;
class SharedImage;
namespace GL {
class AbstractInclude;
class Program;
}  // namespace GL

class Mask : public Configurable {
public:
  ~Mask() override = default;

  /// Mask value of the pixel at `position` (x, y, slice); `pixelValue` is read only by masks that require it.
  virtual unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const = 0;
  virtual bool requiresPixelValue() const { return false; }
  /// Whether the mask applies to the image (false for no image).
  virtual bool isCompatible(SharedImage const* image) const { return image != nullptr; }
  /// The mask as an explicit uint8 image of the image's size (values saturate at 255), reading the image's
  /// pixels where the mask requires them; null for an incompatible or pixel-less image.
  virtual std::shared_ptr<SharedImage> createExplicitMask(SharedImage const& image) const;
  /// The mask for images of another size; null where the mask cannot be resized.
  virtual std::shared_ptr<Mask> resizedMask(Eigen::Vector3i const& /*size*/) const { return nullptr; }

  /// The GPU form, or null: such a mask is applied on the CPU only.
  virtual GlMask const* glMask() const { return nullptr; }
  /// GLSL includes the GPU form relies on (placed before it).
  virtual std::vector<GL::AbstractInclude const*> dependentIncludes() const { return {}; }
  /// Uploads the GPU form's uniforms, named with `prefix` as its code is.
  virtual bool setIncludeArguments(GL::Program& /*program*/, std::string const& /*prefix*/) const { return false; }

  /// Whether the pixel passes a mask that needs no pixel value.
  bool isInside(Eigen::Vector3i const& position) const { return maskValue(position, Eigen::Vector4f::Zero()) != 0; }
};

}  // namespace Tessarin
