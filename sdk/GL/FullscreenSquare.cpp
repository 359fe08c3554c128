/*
 * Builds a four-vertex strip once, as a buffer and a vertex array, and draws it with whichever
 * program is current. Construction and drawing both put the caller's vertex array binding back.
 */
#include "GL/FullscreenSquare.h"

namespace Tessarin::GL {

FullscreenSquare::FullscreenSquare() {
  // x, y, s, t as a triangle strip.
  float const vertices[] = {-1.f, -1.f, 0.f, 0.f, 1.f, -1.f, 1.f, 0.f, -1.f, 1.f, 0.f, 1.f, 1.f, 1.f, 1.f, 1.f};
  glCreateBuffers(1, &m_vbo);
  // Storage with no flags is immutable: its size is fixed and the CPU cannot rewrite it.
  glNamedBufferStorage(m_vbo, sizeof vertices, vertices, 0);
  GLint previousVao = 0, previousBuffer = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVao);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previousBuffer);
  glGenVertexArrays(1, &m_vao);
  glBindVertexArray(m_vao);
  // Must be bound before the pointer calls, which store the current array buffer in the vertex
  // array.
  glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
  glEnableVertexAttribArray(0);
  // A vertex is four floats, 16 bytes: position at offset 0, texture coordinate at offset 8.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), reinterpret_cast<void*>(2 * sizeof(float)));
  // Legacy programs read gl_MultiTexCoord0.
  glClientActiveTexture(GL_TEXTURE0);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glTexCoordPointer(2, GL_FLOAT, 4 * sizeof(float), reinterpret_cast<void*>(2 * sizeof(float)));
  glBindVertexArray(static_cast<GLuint>(previousVao));
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previousBuffer));
}

FullscreenSquare::~FullscreenSquare() {
  glDeleteVertexArrays(1, &m_vao);
  glDeleteBuffers(1, &m_vbo);
}

void FullscreenSquare::drawFilled() const {
  GLint previousVao = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVao);
  glBindVertexArray(m_vao);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(static_cast<GLuint>(previousVao));
}

}  // namespace Tessarin::GL
