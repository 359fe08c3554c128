#pragma once
// 16-bit element indices for indexed draws (VertexBuffer::drawIndexed). The CPU copy is kept, as with
// VertexBuffer, so tests read what was uploaded without GL. With a restart index set, indexed draws
// start a new strip or fan at every index of that value.
#include <cstdint>
#include <optional>
#include <vector>

#include "GL/GL.h"

namespace Tessarin::GL {

class IndexBuffer {
public:
  explicit IndexBuffer(GLenum usage = GL_STATIC_DRAW);
  ~IndexBuffer();
  IndexBuffer(IndexBuffer const&) = delete;
  IndexBuffer& operator=(IndexBuffer const&) = delete;

  GLenum usage() const { return m_usage; }
  /// Stores the indices; uploads them when a context is current.
  void setData(std::vector<std::uint16_t> indices);
  std::vector<std::uint16_t> const& indices() const { return m_indices; }
  int count() const { return static_cast<int>(m_indices.size()); }

  void setPrimitiveRestartIndex(unsigned index) { m_restart = index; }
  void clearPrimitiveRestartIndex() { m_restart.reset(); }
  std::optional<unsigned> primitiveRestartIndex() const { return m_restart; }

  /// GL name (0 before the first upload).
  GLuint id() const { return m_id; }

private:
  GLenum m_usage;
  GLuint m_id = 0;
  std::vector<std::uint16_t> m_indices;
  std::optional<unsigned> m_restart;
};

}  // namespace Tessarin::GL
