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

/// A buffer over memory of its own that GL reads in place (GL_AMD_pinned_memory). Its pages become resident
/// as the CPU writes them, not all at once when it is made (a driver clears a buffer's own storage then), and
/// what the CPU writes there needs no upload. The CPU writes only while GL reads none of it: fenceReads()
/// after the GL calls that read it, waitForReads() before the next writes.
class ClientMemoryBuffer {
public:
  /// Whether the current context reads client memory in place.
  static bool supported();
  /// `bytes` of zero pages; invalid when the memory or the buffer cannot be made.
  explicit ClientMemoryBuffer(std::size_t bytes);
  /// Waits for GL to finish with the memory before it goes.
  ~ClientMemoryBuffer();
  ClientMemoryBuffer(ClientMemoryBuffer const&) = delete;
  ClientMemoryBuffer& operator=(ClientMemoryBuffer const&) = delete;

  bool valid() const { return m_id != 0; }
  GLuint id() const { return m_id; }
  std::size_t size() const { return m_size; }
  void* data() const { return m_memory; }

  void fenceReads();
  /// False (logged) when the wait failed: GL may still read the memory, which must not be written then.
  [[nodiscard]] bool waitForReads();

private:
  GLuint m_id = 0;
  std::size_t m_size = 0, m_mapped = 0;
  void* m_memory = nullptr;
  GLsync m_reads = nullptr;
};

}  // namespace Tessarin::GL
