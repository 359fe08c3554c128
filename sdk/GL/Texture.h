#pragma once
// GPU textures: 2-D, 3-D and 2-D arrays, 1 to 4 channels, for every image pixel type.
//
// Pixel types are the GL type codes the images use (0x1400 int8 ... 0x1406 float, 0x140A double,
// 0x140B half). A texture is either normalised (sampled as floats: 8/16-bit integers map to [0,1]
// or [-1,1]) or integer (sampled exactly through isampler/usampler). There are no double or
// 32-bit normalised GL formats: double images are stored as 32-bit float and 32-bit integers in
// normalised mode as 32-bit float holding x / (2^31 - 1) (signed) or x / (2^32 - 1) (unsigned),
// both converted on the CPU during transfers, so such round trips are exact up to 24 bits.
// Transfers use tight packing (alignment 1), so odd widths of 1- and 3-channel 8-bit images work.
#include "GL/GL.h"

#include <Eigen/Core>

#include <cstddef>

namespace Tessarin::GL {

enum class TextureTarget : GLenum {
  Texture2D = GL_TEXTURE_2D,
  Texture3D = GL_TEXTURE_3D,
  Texture2DArray = GL_TEXTURE_2D_ARRAY,
  /// A buffer's memory as a row of texels (bound as an imageBuffer); no sampler state, no upload or clear.
  TextureBuffer = GL_TEXTURE_BUFFER,
};

/// How a texture stores pixels and how client memory of a pixel type is handed to GL.
struct TextureFormat {
  GLenum internalFormat = 0;  ///< sized internal format, e.g. GL_R16, GL_RGBA32F, GL_R8UI
  GLenum format = 0;          ///< GL_RED..GL_RGBA, or GL_RED_INTEGER..GL_RGBA_INTEGER
  GLenum pixelType = 0;       ///< client pixel type (0x1400..0x140B)
  GLenum transferType = 0;    ///< type handed to GL (GL_FLOAT where the CPU converts)
  int channels = 0;
  bool integer = false;
  bool cpuConversion = false;  ///< double, or 32-bit integers in normalised mode
  bool valid() const { return internalFormat != 0; }
};

/// Bytes of one channel of a pixel type; 0 for an unknown code.
int pixelTypeSize(GLenum pixelType);

/// While alive: tight packing (alignment 1, no row length or image height, no skips) and no pixel buffer, for
/// transfers between textures and client memory; what was set comes back at the end.
class PixelStoreGuard {
public:
  PixelStoreGuard();
  ~PixelStoreGuard();
  PixelStoreGuard(PixelStoreGuard const&) = delete;
  PixelStoreGuard& operator=(PixelStoreGuard const&) = delete;

private:
  GLint m_pack = 4, m_unpack = 4, m_rowLength = 0, m_imageHeight = 0, m_packRowLength = 0, m_packImageHeight = 0;
  GLint m_unpackBuffer = 0, m_packBuffer = 0;
};
/// Format for client pixels of a type and channel count; invalid for unknown types or channels.
TextureFormat textureFormat(GLenum pixelType, int channels, bool integer = false);
/// Format of an explicit sized internal format (e.g. 33334 = GL_R32UI); invalid when unknown.
TextureFormat textureFormatOfInternal(GLenum internalFormat);

class Texture {
public:
  Texture() = default;
  /// A texture of the size and format; depth counts slices (3-D) or layers (arrays), 1 for 2-D.
  Texture(TextureTarget target, int width, int height, int depth, TextureFormat const& format);
  Texture(TextureTarget target, int width, int height, int depth, GLenum pixelType, int channels,
          bool integer = false);
  /// From an explicit sized internal format (e.g. GL_R32F); the client pixel type follows from it.
  static Texture fromInternalFormat(TextureTarget target, int width, int height, int depth, GLenum internalFormat);
  /// `texels` texels of an internal format over a buffer's memory (TextureBuffer); the buffer must outlive it.
  static Texture overBuffer(GLuint buffer, GLenum internalFormat, int texels);
  static Texture create2D(int width, int height, GLenum pixelType, int channels, bool integer = false) {
    return Texture(TextureTarget::Texture2D, width, height, 1, pixelType, channels, integer);
  }
  static Texture create3D(int width, int height, int depth, GLenum pixelType, int channels, bool integer = false) {
    return Texture(TextureTarget::Texture3D, width, height, depth, pixelType, channels, integer);
  }

  ~Texture();
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(Texture const&) = delete;
  Texture& operator=(Texture const&) = delete;

  bool valid() const { return m_id != 0; }
  GLuint id() const { return m_id; }
  TextureTarget target() const { return m_target; }
  GLenum glTarget() const { return static_cast<GLenum>(m_target); }
  int width() const { return m_size.x(); }
  int height() const { return m_size.y(); }
  int depth() const { return m_size.z(); }
  Eigen::Vector3i size() const { return m_size; }
  bool is3D() const { return m_target == TextureTarget::Texture3D; }
  TextureFormat const& format() const { return m_format; }
  GLenum internalFormat() const { return m_format.internalFormat; }
  GLenum pixelType() const { return m_format.pixelType; }
  int channels() const { return m_format.channels; }
  bool isInteger() const { return m_format.integer; }
  /// Bytes of the whole texture in its client pixel type.
  std::size_t byteSize() const;

  /// Uploads the whole texture from tightly packed client memory in the texture's pixel type.
  bool upload(void const* data);
  /// Uploads slices (or layers) [z, z + count) of width x height pixels each.
  bool uploadSlices(void const* data, int z, int count);
  /// Downloads the whole texture into tightly packed client memory in the texture's pixel type.
  bool download(void* data) const;
  /// Sets every texel to zero.
  void clear();

  void setFilter(GLenum minFilter, GLenum magFilter);
  void setMagFilter(GLenum magFilter);
  void setMinFilter(GLenum minFilter);
  GLenum magFilter() const;
  GLenum minFilter() const;
  void setWrap(GLenum wrap);
  GLenum wrap() const;
  void setBorderColor(Eigen::Vector4f const& color);

  void bind(int unit) const;

private:
  GLuint m_id = 0;
  TextureTarget m_target = TextureTarget::Texture2D;
  Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
  TextureFormat m_format;
};

}  // namespace Tessarin::GL
