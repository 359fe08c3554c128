/*
 * Copies the selected groups of GL state into a struct when built and writes the same groups back
 * when destroyed. The flags alone decide which groups are touched, so the fields of an unselected
 * group keep their defaults and are not used. Both ends need the same GL context to be current,
 * and nested guards must end in reverse order, as scopes do, for the outermost state to return.
 */
#include "GL/StateGuard.h"

#include <utility>

namespace Tessarin::GL {

namespace {
void setCap(GLenum cap, bool on) {
  if (on)
    glEnable(cap);
  else
    glDisable(cap);
}
// Both arrays share one index, which is also the column in m_textures: target t is restored from
// the binding queried at t, so their orders must stay in step.
GLenum const kTargets[3] = {GL_TEXTURE_2D, GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY};
GLenum const kBindings[3] = {GL_TEXTURE_BINDING_2D, GL_TEXTURE_BINDING_3D, GL_TEXTURE_BINDING_2D_ARRAY};
}  // namespace

StateGuard::StateGuard(unsigned flags) : m_flags(flags) {
  if (flags & Viewport) {
    glGetIntegerv(GL_VIEWPORT, m_s.m_viewport);
    glGetIntegerv(GL_SCISSOR_BOX, m_s.m_scissorBox);
  }
  if (flags & Framebuffer) {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_s.m_drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_s.m_readFramebuffer);
  }
  if (flags & Program) {
    glGetIntegerv(GL_CURRENT_PROGRAM, &m_s.m_program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_s.m_vertexArray);
  }
  if (flags & Capabilities) {
    m_s.m_blend = glIsEnabled(GL_BLEND);
    m_s.m_depthTest = glIsEnabled(GL_DEPTH_TEST);
    m_s.m_cullFace = glIsEnabled(GL_CULL_FACE);
    m_s.m_scissorTest = glIsEnabled(GL_SCISSOR_TEST);
    glGetIntegerv(GL_BLEND_SRC_RGB, &m_s.m_blendSrcRgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &m_s.m_blendDstRgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_s.m_blendSrcAlpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &m_s.m_blendDstAlpha);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_s.m_blendEqRgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_s.m_blendEqAlpha);
    glGetBooleanv(GL_COLOR_WRITEMASK, m_s.m_colorMask);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &m_s.m_depthMask);
  }
  // The active unit is read first because the loop below changes it. With 16 units and 3 targets
  // this group costs 48 binding queries, so leave the flag out where a pass binds no textures.
  if (flags & Textures) {
    glGetIntegerv(GL_ACTIVE_TEXTURE, &m_s.m_activeTexture);
    for (int u = 0; u < Saved::kUnits; ++u) {
      glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + u));
      for (int t = 0; t < 3; ++t) glGetIntegerv(kBindings[t], &m_s.m_textures[u][t]);
    }
    // The caller's unit is put back at once, so building the guard changes nothing visible.
    glActiveTexture(static_cast<GLenum>(m_s.m_activeTexture));
  }
}

// The source is left with flags 0, so its destructor restores nothing and the state is written
// back just once, by the new guard.
StateGuard::StateGuard(StateGuard&& other) noexcept : m_flags(std::exchange(other.m_flags, 0u)), m_s(other.m_s) {}

StateGuard::~StateGuard() {
  unsigned const flags = m_flags;
  if (flags & Textures) {
    for (int u = 0; u < Saved::kUnits; ++u) {
      glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + u));
      for (int t = 0; t < 3; ++t) glBindTexture(kTargets[t], static_cast<GLuint>(m_s.m_textures[u][t]));
    }
    // This must follow the loop, which leaves unit 15 active.
    glActiveTexture(static_cast<GLenum>(m_s.m_activeTexture));
  }
  if (flags & Capabilities) {
    setCap(GL_BLEND, m_s.m_blend);
    setCap(GL_DEPTH_TEST, m_s.m_depthTest);
    setCap(GL_CULL_FACE, m_s.m_cullFace);
    setCap(GL_SCISSOR_TEST, m_s.m_scissorTest);
    // Colour and alpha factors are restored separately, since the caller may have set them apart.
    glBlendFuncSeparate(static_cast<GLenum>(m_s.m_blendSrcRgb), static_cast<GLenum>(m_s.m_blendDstRgb),
                        static_cast<GLenum>(m_s.m_blendSrcAlpha), static_cast<GLenum>(m_s.m_blendDstAlpha));
    glBlendEquationSeparate(static_cast<GLenum>(m_s.m_blendEqRgb), static_cast<GLenum>(m_s.m_blendEqAlpha));
    glColorMask(m_s.m_colorMask[0], m_s.m_colorMask[1], m_s.m_colorMask[2], m_s.m_colorMask[3]);
    glDepthMask(m_s.m_depthMask);
  }
  if (flags & Program) {
    glUseProgram(static_cast<GLuint>(m_s.m_program));
    glBindVertexArray(static_cast<GLuint>(m_s.m_vertexArray));
  }
  if (flags & Framebuffer) {
    // Draw and read bindings can differ, and binding GL_FRAMEBUFFER would set both to one object.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_s.m_drawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_s.m_readFramebuffer));
  }
  if (flags & Viewport) {
    glViewport(m_s.m_viewport[0], m_s.m_viewport[1], m_s.m_viewport[2], m_s.m_viewport[3]);
    glScissor(m_s.m_scissorBox[0], m_s.m_scissorBox[1], m_s.m_scissorBox[2], m_s.m_scissorBox[3]);
  }
}

}  // namespace Tessarin::GL
