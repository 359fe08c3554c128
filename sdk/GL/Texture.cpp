/*
 * Maps client pixel types to GL formats through a table, then creates, fills, reads and clears
 * textures with calls that take the texture by name. The chosen format steers each later transfer:
 * most types go to GL directly, while doubles and normalised 32-bit integers pass through a
 * temporary float array. Transfers run inside a guard that sets tight packing and unbinds pixel
 * buffers. An id of 0 marks a failed, default or moved-from texture, on which uploads, downloads
 * and parameter changes do nothing. Each texture owns its id, and moving hands it over.
 */
#include "GL/Texture.h"

#include "Core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace Tessarin::GL {

namespace {

// Both arrays are indexed by channels - 1. GL rejects transfers that pair an integer internal
// format with a non-integer client format, hence the second array.
GLenum const kFloatFormats[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
GLenum const kIntFormats[4] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};

// Sized internal formats per channel count.
struct Row {
  GLenum pixelType;
  GLenum normalised[4];
  GLenum integer[4];  // 0 where the type has no integer form
};
// Several rows share the 32-bit float formats, so a lookup by internal format can match more than
// one row; textureFormatOfInternal settles this by its search order.
Row const kRows[] = {
    {GL_BYTE, {GL_R8_SNORM, GL_RG8_SNORM, GL_RGB8_SNORM, GL_RGBA8_SNORM}, {GL_R8I, GL_RG8I, GL_RGB8I, GL_RGBA8I}},
    {GL_UNSIGNED_BYTE, {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}, {GL_R8UI, GL_RG8UI, GL_RGB8UI, GL_RGBA8UI}},
    {GL_SHORT, {GL_R16_SNORM, GL_RG16_SNORM, GL_RGB16_SNORM, GL_RGBA16_SNORM}, {GL_R16I, GL_RG16I, GL_RGB16I, GL_RGBA16I}},
    {GL_UNSIGNED_SHORT, {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}, {GL_R16UI, GL_RG16UI, GL_RGB16UI, GL_RGBA16UI}},
    {GL_INT, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, {GL_R32I, GL_RG32I, GL_RGB32I, GL_RGBA32I}},
    {GL_UNSIGNED_INT, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, {GL_R32UI, GL_RG32UI, GL_RGB32UI, GL_RGBA32UI}},
    {GL_FLOAT, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, {0, 0, 0, 0}},
    {GL_DOUBLE, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, {0, 0, 0, 0}},
    {GL_HALF_FLOAT, {GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F}, {0, 0, 0, 0}},
};

constexpr double kSignedNorm = 2147483647.0;
constexpr double kUnsignedNorm = 4294967295.0;

// Client memory -> floats handed to GL, for the types GL has no format of.
std::vector<float> toTransfer(void const* data, GLenum pixelType, std::size_t count) {
  // Types without a case below would leave the array at zero; callers come here only when
  // cpuConversion is set.
  std::vector<float> out(count);
  switch (pixelType) {
    case GL_DOUBLE: {
      auto const* p = static_cast<double const*>(data);
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(p[i]);
      break;
    }
    case GL_INT: {
      auto const* p = static_cast<std::int32_t const*>(data);
      // The lowest value, -2147483648, divides to slightly less than -1 and is raised to -1, as GL
      // does for signed normalised formats. It therefore reads back as -2147483647.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(std::max(p[i] / kSignedNorm, -1.0));
      break;
    }
    case GL_UNSIGNED_INT: {
      auto const* p = static_cast<std::uint32_t const*>(data);
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(p[i] / kUnsignedNorm);
      break;
    }
    default: break;
  }
  return out;
}

template <typename T>
T roundClamp(double v) {
  // NaN passes through clamp unchanged, and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  v = std::nearbyint(v);
  // Filtered or rendered values can lie outside the range, and casting them would be undefined
  // too. A double holds both 32-bit limits exactly, so the clamped value always fits.
  v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()), static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<T>(v);
}

// Inverse of toTransfer, writing in.size() elements to data. For a signed value, 0.5 gives
// 1073741823.5, which rounds to the even 1073741824 in the default rounding mode.
void fromTransfer(std::vector<float> const& in, void* data, GLenum pixelType) {
  std::size_t const n = in.size();
  switch (pixelType) {
    case GL_DOUBLE: {
      auto* p = static_cast<double*>(data);
      for (std::size_t i = 0; i < n; ++i) p[i] = in[i];
      break;
    }
    case GL_INT: {
      auto* p = static_cast<std::int32_t*>(data);
      // Widening before the product avoids a second rounding to 24 bits.
      for (std::size_t i = 0; i < n; ++i) p[i] = roundClamp<std::int32_t>(static_cast<double>(in[i]) * kSignedNorm);
      break;
    }
    case GL_UNSIGNED_INT: {
      auto* p = static_cast<std::uint32_t*>(data);
      for (std::size_t i = 0; i < n; ++i) p[i] = roundClamp<std::uint32_t>(static_cast<double>(in[i]) * kUnsignedNorm);
      break;
    }
    default: break;
  }
}


}  // namespace

PixelStoreGuard::PixelStoreGuard() {
  glGetIntegerv(GL_PACK_ALIGNMENT, &m_pack);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_unpack);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &m_rowLength);
  glGetIntegerv(GL_UNPACK_IMAGE_HEIGHT, &m_imageHeight);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &m_packRowLength);
  glGetIntegerv(GL_PACK_IMAGE_HEIGHT, &m_packImageHeight);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_unpackBuffer);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &m_packBuffer);
  // With GL's default alignment of 4, a row of five 3-channel bytes would be taken as 16 bytes
  // instead of 15, skewing the rows after it.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_IMAGE_HEIGHT, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
  // While a pixel buffer is bound, GL reads the data pointer as an offset into that buffer rather
  // than as client memory.
  if (m_unpackBuffer) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  if (m_packBuffer) glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

PixelStoreGuard::~PixelStoreGuard() {
  glPixelStorei(GL_PACK_ALIGNMENT, m_pack);
  glPixelStorei(GL_UNPACK_ALIGNMENT, m_unpack);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, m_rowLength);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, m_imageHeight);
  glPixelStorei(GL_PACK_ROW_LENGTH, m_packRowLength);
  glPixelStorei(GL_PACK_IMAGE_HEIGHT, m_packImageHeight);
  // Mirrors the constructor, which unbinds only when a buffer was bound.
  if (m_unpackBuffer) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_unpackBuffer));
  if (m_packBuffer) glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(m_packBuffer));
}

int pixelTypeSize(GLenum pixelType) {
  switch (pixelType) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT: return 2;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT: return 4;
    case GL_DOUBLE: return 8;
    default: return 0;
  }
}

TextureFormat textureFormat(GLenum pixelType, int channels, bool integer) {
  TextureFormat f;
  // Returning the default format, whose internalFormat is 0, is how failure is reported.
  if (channels < 1 || channels > 4) return f;
  for (Row const& row : kRows) {
    if (row.pixelType != pixelType) continue;
    // A type without integer formats, such as GL_FLOAT, falls back to its normalised column, so
    // callers must read the integer field of the result rather than trust their request.
    bool const useInteger = integer && row.integer[0] != 0;
    f.internalFormat = useInteger ? row.integer[channels - 1] : row.normalised[channels - 1];
    f.format = useInteger ? kIntFormats[channels - 1] : kFloatFormats[channels - 1];
    f.pixelType = pixelType;
    f.channels = channels;
    f.integer = useInteger;
    // For GL_INT with two channels, normalised mode gives GL_RG32F, GL_RG and a GL_FLOAT transfer
    // with conversion; integer mode gives GL_RG32I, GL_RG_INTEGER and a direct GL_INT transfer.
    f.cpuConversion = pixelType == GL_DOUBLE || (!useInteger && (pixelType == GL_INT || pixelType == GL_UNSIGNED_INT));
    f.transferType = f.cpuConversion ? GL_FLOAT : pixelType;
    return f;
  }
  return f;
}

TextureFormat textureFormatOfInternal(GLenum internalFormat) {
  // Prefer the natural client type of each internal format: float for the 32-bit float formats.
  GLenum const order[] = {GL_FLOAT, GL_UNSIGNED_BYTE, GL_BYTE, GL_UNSIGNED_SHORT, GL_SHORT,
                          GL_HALF_FLOAT, GL_INT, GL_UNSIGNED_INT};
  // GL_DOUBLE is absent from the order because its internal formats are those of GL_FLOAT, which
  // is tried first. Thus GL_R32F yields GL_FLOAT with one channel, though the GL_INT row lists it
  // as well.
  for (GLenum type : order)
    for (int c = 1; c <= 4; ++c)
      for (bool integer : {false, true}) {
        TextureFormat f = textureFormat(type, c, integer);
        if (f.valid() && f.internalFormat == internalFormat && f.integer == integer) return f;
      }
  return {};
}

Texture::Texture(TextureTarget target, int width, int height, int depth, TextureFormat const& format)
    : m_target(target), m_size(width, height, depth), m_format(format) {
  // Refused before any GL call, so the id stays 0. Buffer textures have no storage of their own
  // and are made by overBuffer.
  if (!format.valid() || width < 1 || height < 1 || depth < 1 || target == TextureTarget::TextureBuffer ||
      (target == TextureTarget::Texture2D && depth != 1)) {
    Log::error("GL", "cannot create a {}x{}x{} texture of internal format 0x{:04X}", width, height, depth,
               format.internalFormat);
    // A zero size keeps the accessors and byteSize() from reporting a texture that does not exist;
    // m_format is kept.
    m_size.setZero();
    return;
  }
  glCreateTextures(glTarget(), 1, &m_id);
  if (target == TextureTarget::Texture2D)
    glTextureStorage2D(m_id, 1, format.internalFormat, width, height);
  else
    glTextureStorage3D(m_id, 1, format.internalFormat, width, height, depth);
  // Storage can fail on sizes or memory the driver will not grant, so the name is deleted and the
  // object ends in the same state as after a refused argument.
  if (checkError("texture storage", __FILE__, __LINE__) != GL_NO_ERROR) {
    glDeleteTextures(1, &m_id);
    m_id = 0;
    m_size.setZero();
    return;
  }
  // Integer textures cannot be filtered; single-level textures need a non-mipmap minifier.
  GLenum const filter = format.integer ? GL_NEAREST : GL_LINEAR;
  setFilter(filter, filter);
  setWrap(GL_CLAMP_TO_EDGE);
}

Texture::Texture(TextureTarget target, int width, int height, int depth, GLenum pixelType, int channels, bool integer)
    : Texture(target, width, height, depth, textureFormat(pixelType, channels, integer)) {}

// An unknown internal format yields an invalid TextureFormat, which the constructor then logs and
// refuses.
Texture Texture::fromInternalFormat(TextureTarget target, int width, int height, int depth, GLenum internalFormat) {
  return Texture(target, width, height, depth, textureFormatOfInternal(internalFormat));
}

Texture Texture::overBuffer(GLuint buffer, GLenum internalFormat, int texels) {
  Texture t;
  t.m_format = textureFormatOfInternal(internalFormat);
  if (!t.m_format.valid() || !buffer || texels < 1 || texels > getInt(GL_MAX_TEXTURE_BUFFER_SIZE)) {
    Log::error("GL", "cannot make a buffer texture of {} texels of internal format 0x{:04X}", texels, internalFormat);
    return Texture();
  }
  glCreateTextures(GL_TEXTURE_BUFFER, 1, &t.m_id);
  // The range starts at byte 0 of the buffer and covers the texels exactly: 10 texels of
  // GL_RGBA32F take 10 * 4 * 4 = 160 bytes. GL raises an error if the buffer is smaller.
  glTextureBufferRange(t.m_id, internalFormat, buffer, 0,
                       static_cast<GLsizeiptr>(texels) * t.m_format.channels * pixelTypeSize(t.m_format.pixelType));
  // Returning early destroys t, whose destructor deletes the name just created.
  if (checkError("buffer texture", __FILE__, __LINE__) != GL_NO_ERROR) return Texture();
  t.m_target = TextureTarget::TextureBuffer;
  t.m_size = Eigen::Vector3i(texels, 1, 1);
  return t;
}

Texture::~Texture() {
  if (m_id) glDeleteTextures(1, &m_id);
}

Texture::Texture(Texture&& other) noexcept
    : m_id(other.m_id), m_target(other.m_target), m_size(other.m_size), m_format(other.m_format) {
  // Clearing the id stops the source's destructor from deleting the texture that now belongs here.
  other.m_id = 0;
  other.m_size.setZero();
}

Texture& Texture::operator=(Texture&& other) noexcept {
  // Without this check a self-move would delete the texture and then keep its dead id.
  if (this != &other) {
    if (m_id) glDeleteTextures(1, &m_id);
    m_id = other.m_id;
    m_target = other.m_target;
    m_size = other.m_size;
    m_format = other.m_format;
    other.m_id = 0;
    other.m_size.setZero();
  }
  return *this;
}

std::size_t Texture::byteSize() const {
  // The leading cast carries the product in size_t, so large volumes do not overflow int. The
  // result counts client bytes: a 4x4 single-channel double image is 128 bytes here, though its
  // texels are stored as 32-bit floats.
  return static_cast<std::size_t>(m_size.x()) * m_size.y() * m_size.z() * m_format.channels *
         pixelTypeSize(m_format.pixelType);
}

bool Texture::upload(void const* data) { return uploadSlices(data, 0, depth()); }

bool Texture::uploadSlices(void const* data, int z, int count) {
  if (!m_id || !data) return false;
  if (z < 0 || count < 0 || z + count > depth()) {
    Log::error("GL", "texture upload of slices [{}, {}) outside depth {}", z, z + count, depth());
    return false;
  }
  // An empty range within bounds counts as success and makes no GL call.
  if (count == 0) return true;
  PixelStoreGuard guard;
  // Declared outside the branch because src may point into it until the GL call has copied the
  // pixels.
  std::vector<float> converted;
  void const* src = data;
  if (m_format.cpuConversion) {
    converted = toTransfer(data, m_format.pixelType,
                           static_cast<std::size_t>(width()) * height() * count * m_format.channels);
    src = converted.data();
  }
  // A 2-D texture has depth 1, so the range check has already forced z to 0 and count to 1.
  if (m_target == TextureTarget::Texture2D)
    glTextureSubImage2D(m_id, 0, 0, 0, width(), height(), m_format.format, m_format.transferType, src);
  else
    glTextureSubImage3D(m_id, 0, 0, 0, z, width(), height(), count, m_format.format, m_format.transferType, src);
  return checkError("texture upload", __FILE__, __LINE__) == GL_NO_ERROR;
}

bool Texture::download(void* data) const {
  if (!m_id || !data) return false;
  PixelStoreGuard guard;
  std::size_t const count = static_cast<std::size_t>(width()) * height() * depth() * m_format.channels;
  if (m_format.cpuConversion) {
    // GL writes into the temporary array, so data stays untouched if the download fails.
    std::vector<float> tmp(count);
    glGetTextureImage(m_id, 0, m_format.format, GL_FLOAT, static_cast<GLsizei>(tmp.size() * sizeof(float)),
                      tmp.data());
    if (checkError("texture download", __FILE__, __LINE__) != GL_NO_ERROR) return false;
    fromTransfer(tmp, data, m_format.pixelType);
    return true;
  }
  // The size passed lets GL refuse a write larger than byteSize(); data must have room for that
  // many bytes.
  glGetTextureImage(m_id, 0, m_format.format, m_format.transferType, static_cast<GLsizei>(byteSize()), data);
  return checkError("texture download", __FILE__, __LINE__) == GL_NO_ERROR;
}

void Texture::clear() {
  // A null pointer makes GL clear to zero. Integer textures need a matching integer type, while
  // GL_FLOAT suits the others, including double images, whose own client type GL does not accept
  // here.
  if (m_id) glClearTexImage(m_id, 0, m_format.format, m_format.integer ? m_format.pixelType : GL_FLOAT, nullptr);
}

void Texture::setFilter(GLenum minFilter, GLenum magFilter) {
  setMinFilter(minFilter);
  setMagFilter(magFilter);
}

void Texture::setMagFilter(GLenum magFilter) {
  if (m_id) glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
}

void Texture::setMinFilter(GLenum minFilter) {
  if (m_id) glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
}

GLenum Texture::magFilter() const {
  GLint v = 0;
  // Returns 0 when there is no texture to ask.
  if (m_id) glGetTextureParameteriv(m_id, GL_TEXTURE_MAG_FILTER, &v);
  return static_cast<GLenum>(v);
}

GLenum Texture::minFilter() const {
  GLint v = 0;
  if (m_id) glGetTextureParameteriv(m_id, GL_TEXTURE_MIN_FILTER, &v);
  return static_cast<GLenum>(v);
}

void Texture::setWrap(GLenum wrap) {
  if (!m_id) return;
  glTextureParameteri(m_id, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap));
  glTextureParameteri(m_id, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap));
  glTextureParameteri(m_id, GL_TEXTURE_WRAP_R, static_cast<GLint>(wrap));
}

GLenum Texture::wrap() const {
  GLint v = 0;
  // One axis is enough, since setWrap gives all three the same mode.
  if (m_id) glGetTextureParameteriv(m_id, GL_TEXTURE_WRAP_S, &v);
  return static_cast<GLenum>(v);
}

void Texture::setBorderColor(Eigen::Vector4f const& color) {
  // The colour shows only where wrapping is GL_CLAMP_TO_BORDER; the constructor sets
  // GL_CLAMP_TO_EDGE.
  if (m_id) glTextureParameterfv(m_id, GL_TEXTURE_BORDER_COLOR, color.data());
}

// With id 0 this unbinds whatever textures the unit held.
void Texture::bind(int unit) const { glBindTextureUnit(static_cast<GLuint>(unit), m_id); }

}  // namespace Tessarin::GL
