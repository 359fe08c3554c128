/*
 * Keeps the CPU and OpenGL copies of an image in step and copies texels between textures.
 * SharedImage::gl() is the main way in: it hands out the current GPU copy, refreshes a stale one
 * from the CPU, or makes one on first request. Transfers between CPU and texture first compare
 * layout and byte size, while cloneGpu() and update() copy on the GPU without touching CPU memory.
 * Failures come back as null, false or an image that is not valid(), so callers test the result
 * before using the texture.
 */
#include "GL/GlImage.h"

#include "Core/Log.h"
#include "Core/WorkCounts.h"
#include "GL/Program.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin {

namespace {

// A single slice gives a 2-D texture, so a shader must pick sampler2D or sampler3D by the same
// test, slices() > 1.
GL::TextureTarget targetFor(ImageDescriptor const& d) {
  return d.slices() > 1 ? GL::TextureTarget::Texture3D : GL::TextureTarget::Texture2D;
}

GL::Texture makeTexture(ImageDescriptor const& d, bool integer) {
  return GL::Texture(targetFor(d), d.width(), d.height(), std::max(1, d.slices()), pixelTypeCode(d.pixelType()),
                     d.channels(), integer);
}

ImageDescriptor descriptorOf(GL::Texture const& t) {
  // A texture format without a matching pixel type is described as Float. The byte size test in
  // upload() and download() then stops transfers of the wrong length.
  PixelType type = pixelTypeFromCode(t.pixelType()).value_or(PixelType::Float);
  return ImageDescriptor(type, t.width(), t.height(), t.depth(), t.channels());
}

// Compares only what fixes the arrangement in memory; spacing, shift and scale may differ.
bool sameLayout(ImageDescriptor const& a, ImageDescriptor const& b) {
  return a.pixelType() == b.pixelType() && a.size() == b.size() && a.channels() == b.channels();
}

}  // namespace

GlImage::GlImage(ImageDescriptor const& descriptor, bool integer)
    : GpuImage(descriptor), m_texture(makeTexture(descriptor, integer)) {}

GlImage::GlImage(PixelType type, int width, int height, int slices, int channels, bool integer)
    : GlImage(ImageDescriptor(type, width, height, slices, channels), integer) {}

GlImage::GlImage(MemImage const& mem, bool integer) : GlImage(mem.descriptor(), integer) {
  if (valid()) upload(mem);
}

// The base class is initialised before the member, so the descriptor is read while the texture
// still holds its content and only then is it moved.
GlImage::GlImage(GL::Texture&& texture) : GpuImage(descriptorOf(texture)), m_texture(std::move(texture)) {}

bool GlImage::download(MemImage& dst) const {
  // The texture writes through a bare pointer and cannot know the length of the buffer, hence the
  // byte size test on top of the layout.
  if (!valid() || !sameLayout(dst.descriptor(), m_descriptor) || dst.byteSize() != m_texture.byteSize()) {
    Log::error("GL", "GlImage download into an image of another layout");
    return false;
  }
  return m_texture.download(dst.data());
}

bool GlImage::upload(MemImage const& src) {
  if (!valid() || !sameLayout(src.descriptor(), m_descriptor) || src.byteSize() != m_texture.byteSize()) {
    Log::error("GL", "GlImage upload from an image of another layout");
    return false;
  }
  // The attributes are taken over before the transfer, so they have changed even when the upload
  // returns false.
  setAttributesFrom(src.descriptor());
  return m_texture.upload(src.data());
}

std::shared_ptr<GpuImage> GlImage::cloneGpu() const {
  if (!valid()) return nullptr;
  auto copy = std::make_shared<GlImage>(m_descriptor, isInteger());
  if (!copy->valid()) return nullptr;
  glCopyImageSubData(m_texture.id(), m_texture.glTarget(), 0, 0, 0, 0, copy->m_texture.id(),
                     copy->m_texture.glTarget(), 0, 0, 0, 0, m_texture.width(), m_texture.height(), m_texture.depth());
  if (GL::checkError("GlImage::cloneGpu", __FILE__, __LINE__) != GL_NO_ERROR) return nullptr;
  // The texel copy does not carry sampling settings, so filter and wrap are set separately.
  copy->m_texture.setFilter(m_texture.minFilter(), m_texture.magFilter());
  copy->m_texture.setWrap(m_texture.wrap());
  return copy;
}

bool GlImage::update(GlImage const& source, GL::Framebuffer*) {
  // Copying a texture region onto itself is undefined in OpenGL, and there is nothing to do
  // anyway.
  if (&source == this) return true;
  GL::Texture const& t = source.m_texture;
  // OpenGL would also copy between different formats of equal texel size, reinterpreting the bits
  // (R32F into R32UI, say), so the internal formats must be equal.
  if (!valid() || !source.valid() || t.target() != m_texture.target() || t.width() != m_texture.width() ||
      t.height() != m_texture.height() || t.depth() != m_texture.depth() ||
      t.format().internalFormat != m_texture.format().internalFormat) {
    Log::error("GL", "GlImage::update: the images differ in size or format");
    return false;
  }
  glCopyImageSubData(t.id(), t.glTarget(), 0, 0, 0, 0, m_texture.id(), m_texture.glTarget(), 0, 0, 0, 0, t.width(),
                     t.height(), t.depth());
  return GL::checkError("GlImage::update", __FILE__, __LINE__) == GL_NO_ERROR;
}

std::unique_ptr<MemImage> GlImage::toMem() const {
  auto mem = MemImage::create(m_descriptor);
  if (!mem || !download(*mem)) return nullptr;
  mem->setAttributesFrom(m_descriptor);
  return mem;
}

std::unique_ptr<GlImage> GlImage::makeCompatible(GlImage const& like, unsigned pixelTypeCode, bool integer,
                                                 int channels) {
  ImageDescriptor d = like.descriptor();
  if (pixelTypeCode != 0) {
    auto type = pixelTypeFromCode(pixelTypeCode);
    if (!type) {
      Log::error("GL", "makeCompatible: unknown pixel type 0x{:04X}", pixelTypeCode);
      return nullptr;
    }
    d.setPixelType(*type);
  }
  if (channels > 0) d.setChannels(channels);
  auto image = std::make_unique<GlImage>(d, integer);
  if (!image->valid()) return nullptr;
  return image;
}

// The initialisers save the old settings before the body replaces them. Only a pointer to the
// image is kept, so the image must live until restore() or the destructor has run.
GlImageParameters::GlImageParameters(GlImage& image, GLenum magFilter, GLenum wrap)
    : m_image(&image),
      m_mag(image.texture().magFilter()),
      m_min(image.texture().minFilter()),
      m_wrap(image.texture().wrap()) {
  image.texture().setFilter(magFilter, magFilter);
  image.texture().setWrap(wrap);
}

GlImageParameters::~GlImageParameters() { restore(); }

void GlImageParameters::restore() {
  if (!m_image) return;
  m_image->texture().setFilter(m_min, m_mag);
  m_image->texture().setWrap(m_wrap);
  // Null marks the settings as restored, so a second call does not overwrite later changes.
  m_image = nullptr;
}

// --- the GPU hook of SharedImage -----------------------------------------------------------------

GlImage* SharedImage::gl() const {
  auto* self = const_cast<SharedImage*>(this);
  if (GpuImage* gpu = gpuImage()) {
    if (!isGlCurrent()) {
      countWork(Work::Upload);
      MemImage* m = mem();
      if (!m || !gpu->upload(*m)) {
        Log::error("GL", "cannot refresh the GPU copy of an image from its CPU copy");
        return nullptr;
      }
      // Marked only after a successful upload, so a failed refresh is tried again on the next
      // call.
      self->markGlCurrent();
    }
    // Another kind of GPU copy (a host's own, a test's) has no OpenGL texture to hand out.
    auto* image = dynamic_cast<GlImage*>(gpu);
    if (!image) Log::error("GL", "the GPU copy of a {} image is not an OpenGL image", descriptor().toString());
    return image;
  }
  MemImage const* m = memForUpload();
  if (!m) return nullptr;  // no pixels at all
  countWork(Work::Upload);
  auto image = std::make_shared<GlImage>(m->descriptor());
  if (!image->valid() || !image->upload(*m)) {
    Log::error("GL", "cannot create the GPU copy of a {}x{}x{} image", m->width(), m->height(), m->slices());
    return nullptr;
  }
  // Ownership moves into the SharedImage; the caller gets a borrowed pointer that lasts as long as
  // that GPU copy.
  GlImage* raw = image.get();
  self->setGpuImage(std::move(image));
  return raw;
}

GlImage* SharedImageSet::gl(int index) const {
  SharedImage* image = get(index);
  return image ? image->gl() : nullptr;
}

void SharedImageSet::uploadGl() const {
  for (int i = 0; i < size(); ++i) get(i)->gl();
}

// Example: a UByte image with scale 2 and shift 10 stores 200. The sampler returns 200 / 255,
// times 255 gives 200 again, and 200 / 2 - 10 = 90 is the real value. Types without a case keep
// the factor 1.
Eigen::Vector3f GlImage::texelMapping() const {
  double texelToStored = 1.0;
  switch (m_descriptor.pixelType()) {
    case PixelType::Byte: texelToStored = 127.0; break;
    case PixelType::UByte: texelToStored = 255.0; break;
    case PixelType::Short: texelToStored = 32767.0; break;
    case PixelType::UShort: texelToStored = 65535.0; break;
    case PixelType::Int: texelToStored = 2147483647.0; break;
    case PixelType::UInt: texelToStored = 4294967295.0; break;
    default: break;
  }
  return Eigen::Vector3f(float(texelToStored), float(m_descriptor.scale()), float(m_descriptor.shift()));
}

}  // namespace Tessarin

namespace Tessarin::GL {
// Binds the texture alone; a shader that needs real values must get texelMapping() as an argument
// of its own.
bool Program::setArgument(std::string_view name, Tessarin::GlImage const& image) {
  return setArgument(name, image.texture());
}

}  // namespace Tessarin::GL
