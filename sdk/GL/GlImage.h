#pragma once
// The GPU copy of an image: a texture of the image's size, pixel type and channel count (2-D for
// one slice, 3-D otherwise) with the image's descriptor (spacing, intensity shift and scale).
// Integer pixel types are stored normalised unless an integer texture is asked for.
//
// SharedImage::gl() (defined here) creates it on demand from the CPU copy on the calling thread,
// which must have the GL context current, and re-uploads when the CPU copy was written
// (setDirtyMem); after rendering into the texture, call SharedImage::setDirtyGl so the next
// mem() downloads.
#include "GL/Texture.h"
#include "Lib/GpuImage.h"
#include "Lib/MemImage.h"

#include <memory>

namespace Tessarin {

class SharedImage;
namespace GL {
class Framebuffer;
}

class GlImage : public GpuImage {
public:
  /// A texture without data for the descriptor (invalid() when it cannot be made; logged).
  explicit GlImage(ImageDescriptor const& descriptor, bool integer = false);
  GlImage(PixelType type, int width, int height, int slices = 1, int channels = 1, bool integer = false);
  /// Uploads a CPU image.
  explicit GlImage(MemImage const& mem, bool integer = false);
  /// Wraps an existing texture; the descriptor follows from its size and format.
  explicit GlImage(GL::Texture&& texture);

  bool valid() const { return m_texture.valid(); }
  GL::Texture& texture() { return m_texture; }
  GL::Texture const& texture() const { return m_texture; }
  bool isInteger() const { return m_texture.isInteger(); }

  bool download(MemImage& dst) const override;
  bool upload(MemImage const& src) override;
  std::shared_ptr<GpuImage> cloneGpu() const override;
  /// Copies the texels of `source` (same size and texture format) into this texture on the GPU; the
  /// framebuffer argument is accepted for callers that render around the copy and is not needed by it.
  /// False with a log line in "GL" when the two do not match.
  bool update(GlImage const& source, GL::Framebuffer* framebuffer = nullptr);
  /// A CPU copy of the texture with this descriptor; null on failure.
  std::unique_ptr<MemImage> toMem() const;

  /// A new image of the same size as `like`, of another pixel type (0: the same), integer storage
  /// or not, and channel count (0: the same); its content is undefined.
  static std::unique_ptr<GlImage> makeCompatible(GlImage const& like, unsigned pixelTypeCode = 0,
                                                 bool integer = false, int channels = 0);

  /// Intensity mapping of the stored values (stored s stands for s / scale - shift).
  void setShiftAndScale(double shift, double scale) { m_descriptor.setShiftAndScale(shift, scale); }

  /// What a shader needs to turn a sampled texel into a real value: (texel-to-stored factor, scale, shift),
  /// so real = texel * x / y - z. Normalised integer formats sample stored / (type maximum).
  Eigen::Vector3f texelMapping() const;

private:
  GL::Texture m_texture;
};

/// Sets a texture's magnification filter and wrap mode for a pass and restores them afterwards.
class GlImageParameters {
public:
  GlImageParameters(GlImage& image, GLenum magFilter, GLenum wrap);
  ~GlImageParameters();
  GlImageParameters(GlImageParameters const&) = delete;
  GlImageParameters& operator=(GlImageParameters const&) = delete;
  /// Restores the previous settings now (the destructor then does nothing).
  void restore();

private:
  GlImage* m_image;
  GLenum m_mag, m_min, m_wrap;
};

}  // namespace Tessarin
