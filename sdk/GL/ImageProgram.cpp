/*
 * Draws a fragment program over a target texture slice by slice, using a framebuffer supplied by
 * the caller or one created on first need. Both constructors store a vertex and then a fragment
 * source and build at once unless told to defer, and createVariant() relies on that order.
 * compute() works in stages: it refuses unusable targets, enables the program, turns the box into
 * a slice range plus a scissor rectangle, then draws one square per slice. Input textures have to
 * be set before compute(), because its feedback check looks at what is bound at that moment.
 */
#include "GL/ImageProgram.h"

#include "Core/Log.h"
#include "GL/FullscreenSquare.h"
#include "GL/StateGuard.h"
#include "GL/Texture.h"

#include <algorithm>
#include <cmath>

namespace Tessarin::GL {

ImageProgram::ImageProgram(std::string const& fragmentName, std::string const& defines, bool keepBlending,
                           int texCoordMode, int compilation)
    : Program(), m_keepBlending(keepBlending), m_texCoordMode(texCoordMode) {
  setSources({{ShaderStage::Vertex, "GL/ImageProgram.vert", {}}, {ShaderStage::Fragment, fragmentName, {}}});
  setDefines(defines);
  if (compilation != Deferred) buildOrThrow();
}

ImageProgram::ImageProgram(std::string const& vertexName, std::string const& fragmentName, std::string const& defines,
                           int compilation) {
  setSources({{ShaderStage::Vertex, vertexName, {}}, {ShaderStage::Fragment, fragmentName, {}}});
  setDefines(defines);
  if (compilation != Deferred) buildOrThrow();
}

ImageProgram::~ImageProgram() = default;

// Both strings start with a newline so they can be appended to defines that do not end in one;
// otherwise the first #define would be glued to the previous line.
std::string ImageProgram::genericSamplerDefine(bool is3D) {
  return is3D ? "\n#define SAMPLER_3D\n#define GENERIC_SAMPLER sampler3D\n#define GENERIC_TC(tc) (tc).xyz\n"
              : "\n#define GENERIC_SAMPLER sampler2D\n#define GENERIC_TC(tc) (tc).xy\n";
}

std::unique_ptr<Program> ImageProgram::createVariant(std::vector<AbstractInclude const*> const& includes,
                                                     std::string const& extraDefines) const {
  // Deferred is needed here: the constructor fills in the built-in vertex stage, and setSources()
  // below puts back the real source list, which may name another vertex shader. Building earlier
  // would compile the wrong pair.
  auto p = std::unique_ptr<ImageProgram>(
      new ImageProgram(sources()[1].name, defines() + extraDefines, m_keepBlending, m_texCoordMode, Deferred));
  p->setSources(sources());
  p->setIncludes(includes);
  p->m_external = m_external;
  p->buildOrThrow();
  return p;
}

bool ImageProgram::compute(Texture& target, Eigen::AlignedBox3d const& box) {
  if (!target.valid()) {
    Log::error("GL", "ImageProgram::compute: invalid target texture");
    return false;
  }
  auto const bound = boundTextures();
  if (std::find(bound.begin(), bound.end(), target.id()) != bound.end()) {
    Log::error("GL", "ImageProgram::compute: the target texture is also an input of the pass");
    return false;
  }
  if (!enable()) return false;

  int const depth = target.target() == TextureTarget::Texture2D ? 1 : target.depth();
  int z0 = 0, z1 = depth - 1;
  bool scissor = false;
  int x0 = 0, y0 = 0, x1 = target.width(), y1 = target.height();
  // Worked example: x from 2.3 to 5.1 gives x0 = 2 and x1 = 6, so texels 2 to 5 are drawn, the
  // upper bound being exclusive. In z both ends are inclusive, so 0.2 to 2.0 draws slices 0, 1 and
  // 2. A box that misses the texture is a success with nothing drawn.
  if (!box.isEmpty()) {
    z0 = std::max(0, static_cast<int>(std::floor(box.min().z())));
    z1 = std::min(depth - 1, static_cast<int>(std::floor(box.max().z())));
    x0 = std::clamp(static_cast<int>(std::floor(box.min().x())), 0, target.width());
    y0 = std::clamp(static_cast<int>(std::floor(box.min().y())), 0, target.height());
    x1 = std::clamp(static_cast<int>(std::ceil(box.max().x())), 0, target.width());
    y1 = std::clamp(static_cast<int>(std::ceil(box.max().y())), 0, target.height());
    scissor = x0 > 0 || y0 > 0 || x1 < target.width() || y1 < target.height();
    if (x1 <= x0 || y1 <= y0) return true;
  }
  if (z1 < z0) return true;

  Framebuffer* fb = m_external;
  if (!fb) {
    if (!m_own) m_own = std::make_unique<Framebuffer>();
    fb = m_own.get();
  }
  StateGuard guard(StateGuard::Framebuffer | StateGuard::Viewport | StateGuard::Capabilities);
  fb->bind();
  // The viewport spans the whole target even for a partial box, so texture coordinates stay
  // relative to the full texture and the scissor alone limits what is written.
  glViewport(0, 0, target.width(), target.height());
  if (scissor) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(x0, y0, x1 - x0, y1 - y0);
  } else {
    glDisable(GL_SCISSOR_TEST);
  }
  if (!m_keepBlending) glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);

  Eigen::Vector3f const scale = m_texCoordMode == Texels ? Eigen::Vector3f(float(target.width()), float(target.height()), 1.f)
                                                         : Eigen::Vector3f(1.f, 1.f, 1.f);
  setArgument("_tcScale", scale);
  FullscreenSquare const* square = FullscreenSquare::get();
  bool ok = true;
  for (int z = z0; z <= z1 && ok; ++z) {
    if (!fb->attach(target, z)) {
      ok = false;
      break;
    }
    // Completeness is tested for the first slice and not repeated, since the slices of one texture
    // share format and size.
    if (z == z0 && !fb->isComplete()) {
      ok = false;
      break;
    }
    // For slice 1 of 4 this is 1.5 in texels and 0.375 normalized; a 2-D target gives 0.5 in both
    // modes.
    float const sliceTc = m_texCoordMode == Texels ? float(z) + 0.5f : (float(z) + 0.5f) / float(depth);
    setArgument("_sliceTc", sliceTc);
    setArgument("_slice", z);
    square->drawFilled();
  }
  fb->detach(0);
  if (checkError("ImageProgram::compute", __FILE__, __LINE__) != GL_NO_ERROR) ok = false;
  return ok;
}

}  // namespace Tessarin::GL
