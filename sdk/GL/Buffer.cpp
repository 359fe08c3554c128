#include "GL/Buffer.h"

#include "Core/Log.h"

namespace Tessarin::GL {

Buffer::Buffer(std::size_t bytes, void const* data, GLenum usage) { allocate(bytes, data, usage); }

Buffer::~Buffer() {
  if (m_id) glDeleteBuffers(1, &m_id);
}

Buffer::Buffer(Buffer&& other) noexcept : m_id(other.m_id), m_size(other.m_size) {
  other.m_id = 0;
  other.m_size = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    if (m_id) glDeleteBuffers(1, &m_id);
    m_id = other.m_id;
    m_size = other.m_size;
    other.m_id = 0;
    other.m_size = 0;
  }
  return *this;
}

void Buffer::allocate(std::size_t bytes, void const* data, GLenum usage) {
  if (!m_id) glCreateBuffers(1, &m_id);
  glNamedBufferData(m_id, static_cast<GLsizeiptr>(bytes), data, usage);
  m_size = checkError("buffer allocation", __FILE__, __LINE__) == GL_NO_ERROR ? bytes : 0;
}

bool Buffer::upload(void const* data, std::size_t bytes, std::size_t offset) {
  if (!m_id || offset > m_size || bytes > m_size - offset) {
    Log::error("GL", "buffer write of {} bytes at {} outside size {}", bytes, offset, m_size);
    return false;
  }
  glNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
  return true;
}

bool Buffer::download(void* data, std::size_t bytes, std::size_t offset) const {
  if (!m_id || offset > m_size || bytes > m_size - offset) {
    Log::error("GL", "buffer read of {} bytes at {} outside size {}", bytes, offset, m_size);
    return false;
  }
  glGetNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
  return true;
}

void Buffer::bind(GLenum target) const { glBindBuffer(target, m_id); }
void Buffer::unbind(GLenum target) { glBindBuffer(target, 0); }
void Buffer::bindBase(GLenum target, int index) const { glBindBufferBase(target, static_cast<GLuint>(index), m_id); }

}  // namespace Tessarin::GL
