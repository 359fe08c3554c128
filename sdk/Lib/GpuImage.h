#pragma once
// Base of the GPU copy of an image. libTessarinGL's `GlImage` derives from it; libTessarinLib only calls
// these virtual operations (on the thread whose GL context holds the texture) and never links GL.
#include "Lib/Image.h"

#include <memory>

namespace Tessarin {

class MemImage;

class GpuImage : public Image {
public:
  Location location() const override { return Gpu; }

  /// Copies the GPU content into `dst`, which has this image's pixel type, size and channels. False when
  /// the download failed (dst then unchanged or partly written; the caller discards it).
  virtual bool download(MemImage& dst) const = 0;
  /// Replaces the GPU content by `src` (same pixel type, size and channels).
  virtual bool upload(MemImage const& src) = 0;
  /// A GPU-side copy, or null when the implementation only copies through memory.
  virtual std::shared_ptr<GpuImage> cloneGpu() const { return nullptr; }

protected:
  explicit GpuImage(ImageDescriptor const& d) : Image(d) {}
};

}  // namespace Tessarin
