#pragma once
// The two triangles covering the viewport, for render-to-texture passes. Position (-1..1) is
// vertex attribute 0 (also gl_Vertex in the compatibility profile), the texture coordinate (0..1)
// attribute 1 and gl_MultiTexCoord0. One instance per context: FullscreenSquare::get().
#include "GL/GL.h"
#include "GL/InstanceManager.h"

namespace Tessarin::GL {

class FullscreenSquare : public InstanceManager<FullscreenSquare> {
public:
  FullscreenSquare();
  ~FullscreenSquare() override;
  FullscreenSquare(FullscreenSquare const&) = delete;
  FullscreenSquare& operator=(FullscreenSquare const&) = delete;

  /// Draws the square with the current program (keeps the caller's vertex array binding).
  void drawFilled() const;

private:
  GLuint m_vao = 0;
  GLuint m_vbo = 0;
};

}  // namespace Tessarin::GL
