#include "reconstruction/GlProjectorInput.h"

#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "Lib/Deformation.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

namespace {

constexpr char kDeform[] =
    "uniform sampler2D deformIn_tex;\n"
    "vec3 deformIn_offset(ivec2 p) { return texelFetch(deformIn_tex, p, 0).xyz; }\n";
constexpr char kMask[] =
    "uniform sampler2D maskIn_tex;\n"
    "bool maskIn_inside(ivec2 p) { return texelFetch(maskIn_tex, p, 0).r > 0.5; }\n";

std::vector<unsigned char> maskSlice(Mask const& mask, int width, int height, int z) {
  std::vector<unsigned char> out(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out[std::size_t(y) * width + x] = mask.isInside(Eigen::Vector3i(x, y, z)) ? 255 : 0;
  return out;
}

GL::Texture texture2D(int w, int h, GLenum type, int channels, void const* data) {
  GL::Texture t = GL::Texture::create2D(w, h, type, channels);
  if (!t.valid() || !t.upload(data)) throw GL::Error("Cannot upload the projector's input mask or deformation");
  t.setFilter(GL_NEAREST, GL_NEAREST);
  return t;
}

}  // namespace

GlProjectorInput::GlProjectorInput(SharedImageSet const& in, bool frames, bool useMask, bool useDeformation)
    : m_in(in), m_frames(frames), m_useMask(useMask) {
  if (useDeformation && !in.empty()) m_deformation = in.get(-1)->deformation();
  m_deformInclude = std::make_unique<GL::TextInclude>("deformIn", kDeform);
  m_maskInclude = std::make_unique<GL::TextInclude>("maskIn", kMask);
}

GlProjectorInput::~GlProjectorInput() = default;

bool GlProjectorInput::canShowMasks(SharedImageSet const& in) {
  for (int i = 0; i < in.size(); ++i)
    if (in.get(i) && in.get(i)->mask() && in.get(i)->mask()->requiresPixelValue()) return false;
  return true;
}

bool GlProjectorInput::changes(int i) const {
  return m_deformation || (m_useMask && m_in.get(i) && m_in.get(i)->mask());
}

std::vector<float> GlProjectorInput::offsetSlice(Deformation const& deformation, ImageDescriptor const& grid, int z) {
  int const w = grid.width(), h = grid.height();
  Eigen::Vector3d const spacing = grid.spacing();
  Eigen::Vector3d const half = grid.size().cast<double>() / 2;
  std::vector<float> out(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Image space of the voxel centre (mm, centred); the shown point lies d(p) further, d / spacing voxels.
      Eigen::Vector3d const p = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5) - half).cwiseProduct(spacing);
      Eigen::Vector3d const o = deformation.displacement(p).cwiseQuotient(spacing);
      float* dst = out.data() + (std::size_t(y) * w + x) * 3;
      dst[0] = float(o.x()), dst[1] = float(o.y()), dst[2] = float(o.z());
    }
  return out;
}

void GlProjectorInput::draw(GlImage const& stored, bool volume, bool deform, bool mask, int slice) {
  if (!m_programs)
    m_programs = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/GlCBCTProjectorInput.frag", "", true, 0, 0), 4);
  std::vector<GL::AbstractInclude const*> const includes{deform ? m_deformInclude.get() : nullptr,
                                                         mask ? m_maskInclude.get() : nullptr};
  auto* program = dynamic_cast<GL::ImageProgram*>(m_programs->getProgram(includes, volume ? "\n#define VOLUME\n" : ""));
  if (!program || !program->enable()) throw GL::Error("The projector's input program cannot be used");
  program->setArgument("_src", stored.texture());
  if (volume) program->setArgument("_slice", slice);
  if (deform) program->setArgument("deformIn_tex", m_offsets);
  if (mask) program->setArgument("maskIn_tex", *m_mask);
  GL::FullscreenSquare::get()->drawFilled();
  program->unbindImages(true);
  program->disable();
}

GlImage* GlProjectorInput::shownVolume(int i, GlImage const& stored) {
  if (!changes(i)) return nullptr;
  auto& shown = m_volumes[i];
  if (shown) return shown.get();
  ImageDescriptor const& d = m_in.get(i)->descriptor();
  int const w = d.width(), h = d.height();
  GL::Texture target = GL::Texture::create3D(w, h, d.slices(), GL_FLOAT, 1);
  if (!target.valid()) throw GL::Error("Cannot allocate the shown input volume");
  std::shared_ptr<Mask> const mask = m_useMask ? m_in.get(i)->mask() : nullptr;
  GL::Framebuffer fb;
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  for (int z = 0; z < d.slices(); ++z) {
    if (m_deformation) m_offsets = texture2D(w, h, GL_FLOAT, 3, offsetSlice(*m_deformation, d, z).data());
    if (mask) {
      m_slice = texture2D(w, h, GL_UNSIGNED_BYTE, 1, maskSlice(*mask, w, h, z).data());
      m_mask = &m_slice;
    }
    fb.attach(target, z);
    fb.bind();
    if (!fb.isComplete()) throw GL::Error("The shown input volume cannot be drawn");
    glViewport(0, 0, w, h);
    draw(stored, true, m_deformation != nullptr, mask != nullptr, z);
  }
  fb.detachAll();
  GL::Framebuffer::unbind();
  GL::Debug::checkAndThrow("showing the projector's input volume");
  m_offsets = GL::Texture();
  m_slice = GL::Texture();
  shown = std::make_unique<GlImage>(std::move(target));
  return shown.get();
}

bool GlProjectorInput::showFrame(int f, GlImage const& stored, GL::Texture const& stack, int layer) {
  if (!changes(f)) return false;
  ImageDescriptor const& d = m_in.get(f)->descriptor();
  int const w = d.width(), h = d.height();
  if (m_deformation && (!m_offsets.valid() || d.size() != m_offsetsSize || d.spacing() != m_offsetsSpacing)) {
    // One field serves every frame of the grid.
    m_offsets = texture2D(w, h, GL_FLOAT, 3, offsetSlice(*m_deformation, d, 0).data());
    m_offsetsSize = d.size();
    m_offsetsSpacing = d.spacing();
  }
  Mask const* mask = m_useMask ? m_in.get(f)->mask().get() : nullptr;
  if (mask) {
    GL::Texture& t = m_frameMasks[mask];
    if (!t.valid() || t.width() != w || t.height() != h) t = texture2D(w, h, GL_UNSIGNED_BYTE, 1, maskSlice(*mask, w, h, 0).data());
    m_mask = &t;
  }
  GL::Framebuffer fb;
  fb.attach(stack, layer);
  fb.bind();
  if (!fb.isComplete()) throw GL::Error("The shown input frame cannot be drawn");
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, w, h);
  draw(stored, false, m_deformation != nullptr, mask != nullptr, 0);
  fb.detachAll();
  GL::Framebuffer::unbind();
  return true;
}

}  // namespace Tessarin::CT
