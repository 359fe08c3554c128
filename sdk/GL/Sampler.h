#pragma once
// Sampler object: filtering and wrapping applied to a texture unit independently of the texture.
#include "GL/GL.h"

namespace Tessarin::GL {

class Sampler {
public:
  enum class Wrap : GLenum {
    ClampToEdge = GL_CLAMP_TO_EDGE,
    ClampToBorder = GL_CLAMP_TO_BORDER,
    Repeat = GL_REPEAT,
    MirroredRepeat = GL_MIRRORED_REPEAT,
  };

  Sampler();
  ~Sampler();
  Sampler(Sampler const&) = delete;
  Sampler& operator=(Sampler const&) = delete;

  GLuint id() const { return m_id; }
  void setWrapping(Wrap wrap);
  void setFilter(GLenum minFilter, GLenum magFilter);
  void bind(int unit) const;
  static void unbind(int unit);

private:
  GLuint m_id = 0;
};

}  // namespace Tessarin::GL
