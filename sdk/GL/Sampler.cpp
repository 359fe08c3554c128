/*
 * Owns one GL sampler object from construction to destruction and edits it by name, so its
 * parameters can change without binding it to a unit; every call needs a current GL context.
 */
#include "GL/Sampler.h"

namespace Tessarin::GL {

Sampler::Sampler() {
  glCreateSamplers(1, &m_id);
  // GL's default minifier reads mipmaps, and single-level textures would be incomplete with it.
  setFilter(GL_LINEAR, GL_LINEAR);
}

Sampler::~Sampler() {
  if (m_id) glDeleteSamplers(1, &m_id);
}

void Sampler::setWrapping(Wrap wrap) {
  auto const w = static_cast<GLint>(wrap);
  glSamplerParameteri(m_id, GL_TEXTURE_WRAP_S, w);
  glSamplerParameteri(m_id, GL_TEXTURE_WRAP_T, w);
  glSamplerParameteri(m_id, GL_TEXTURE_WRAP_R, w);
}

void Sampler::setFilter(GLenum minFilter, GLenum magFilter) {
  glSamplerParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
  glSamplerParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
}

void Sampler::bind(int unit) const { glBindSampler(static_cast<GLuint>(unit), m_id); }
void Sampler::unbind(int unit) { glBindSampler(static_cast<GLuint>(unit), 0); }

}  // namespace Tessarin::GL
