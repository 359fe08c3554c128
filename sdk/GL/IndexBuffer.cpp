#include "GL/IndexBuffer.h"

#include "GL/Context.h"

namespace Tessarin::GL {

IndexBuffer::IndexBuffer(GLenum usage) : m_usage(usage) {}

IndexBuffer::~IndexBuffer() {
  if (m_id && Context::current()) glDeleteBuffers(1, &m_id);
}

void IndexBuffer::setData(std::vector<std::uint16_t> indices) {
  m_indices = std::move(indices);
  if (!Context::current()) return;
  if (!m_id) glGenBuffers(1, &m_id);
  // Not bound to a vertex array here: drawIndexed binds it into the vertex buffer's array for the draw.
  glBindBuffer(GL_COPY_WRITE_BUFFER, m_id);
  glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(m_indices.size() * sizeof(std::uint16_t)),
               m_indices.data(), m_usage);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

}  // namespace Tessarin::GL
