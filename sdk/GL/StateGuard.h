#pragma once
// Saves parts of the GL state on construction and restores them on destruction, so that a pass
// can change bindings and switches without leaking them to its caller.
#include "GL/GL.h"

#include <array>

namespace Tessarin::GL {

class StateGuard {
public:
  /// What to save; combine with |. The value 8 (capabilities) covers blending, so a pass that
  /// switches blending off inside a guard of flags 8 hands the caller's blending back unchanged.
  enum Flags : unsigned {
    Viewport = 1,      ///< viewport and scissor box
    Framebuffer = 2,   ///< draw and read framebuffer bindings, draw buffer 0
    Program = 4,       ///< current program, vertex array
    Capabilities = 8,  ///< blend/depth/cull/scissor switches, blend function and equation, colour and depth masks
    Textures = 16,     ///< active texture unit and the textures bound on units 0..15
    All = 31,
  };

  explicit StateGuard(unsigned flags = All);
  ~StateGuard();
  StateGuard(StateGuard&& other) noexcept;
  StateGuard(StateGuard const&) = delete;
  StateGuard& operator=(StateGuard const&) = delete;
  StateGuard& operator=(StateGuard&&) = delete;

  unsigned flags() const { return m_flags; }

private:
  unsigned m_flags = 0;
  struct Saved {
    GLint m_viewport[4] = {};
    GLint m_scissorBox[4] = {};
    GLint m_drawFramebuffer = 0;
    GLint m_readFramebuffer = 0;
    GLint m_program = 0;
    GLint m_vertexArray = 0;
    bool m_blend = false, m_depthTest = false, m_cullFace = false, m_scissorTest = false;
    GLint m_blendSrcRgb = 0, m_blendDstRgb = 0, m_blendSrcAlpha = 0, m_blendDstAlpha = 0;
    GLint m_blendEqRgb = 0, m_blendEqAlpha = 0;
    GLboolean m_colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    GLboolean m_depthMask = GL_TRUE;
    GLint m_activeTexture = GL_TEXTURE0;
    static constexpr int kUnits = 16;
    std::array<std::array<GLint, 3>, kUnits> m_textures{};  // 2-D, 3-D, 2-D array per unit
  } m_s;
};

}  // namespace Tessarin::GL
