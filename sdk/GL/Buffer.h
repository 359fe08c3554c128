#pragma once
// GPU buffer objects: shader storage (SSBO), uniform (UBO), pixel pack/unpack (PBO), vertex data.
#include "GL/GL.h"

#include <cstddef>

namespace Tessarin::GL {

class Buffer {
public:
  Buffer() = default;
  /// A buffer of `bytes` bytes, filled from `data` when given. `usage` as for glNamedBufferData.
  explicit Buffer(std::size_t bytes, void const* data = nullptr, GLenum usage = GL_DYNAMIC_DRAW);
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(Buffer const&) = delete;
  Buffer& operator=(Buffer const&) = delete;

  bool valid() const { return m_id != 0; }
  GLuint id() const { return m_id; }
  std::size_t size() const { return m_size; }

  /// Reallocates to `bytes` (content undefined unless data is given).
  void allocate(std::size_t bytes, void const* data = nullptr, GLenum usage = GL_DYNAMIC_DRAW);
  /// Writes/reads a byte range; false (and a log line) for a range outside the buffer.
  bool upload(void const* data, std::size_t bytes, std::size_t offset = 0);
  bool download(void* data, std::size_t bytes, std::size_t offset = 0) const;

  void bind(GLenum target) const;
  static void unbind(GLenum target);
  /// Binds to an indexed target: GL_SHADER_STORAGE_BUFFER or GL_UNIFORM_BUFFER binding point `index`.
  void bindBase(GLenum target, int index) const;

private:
  GLuint m_id = 0;
  std::size_t m_size = 0;
};

}  // namespace Tessarin::GL
