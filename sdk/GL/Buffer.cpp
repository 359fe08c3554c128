/*
 * Owns GL buffer objects by name, and a second kind whose storage is process memory mapped here
 * and read by GL in place. Buffer records the size GL accepted, and upload and download check
 * their ranges against that record. ClientMemoryBuffer fills its fields only once mapping and GL
 * creation have both succeeded. One fence orders CPU writes after GL reads: fenceReads places it,
 * waitForReads waits on it and removes it.
 */
#include "GL/Buffer.h"

#include "Core/Log.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Tessarin::GL {

Buffer::Buffer(std::size_t bytes, void const* data, GLenum usage) { allocate(bytes, data, usage); }

Buffer::~Buffer() {
  if (m_id) glDeleteBuffers(1, &m_id);
}

// Ownership moves with the id; zeroing the source keeps its destructor from deleting the buffer
// now held here.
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
  // The name is made once and kept, so id() stays the same across reallocations.
  if (!m_id) glCreateBuffers(1, &m_id);
  glNamedBufferData(m_id, static_cast<GLsizeiptr>(bytes), data, usage);
  // A failed allocation records size 0, so later writes or reads of one or more bytes are refused.
  m_size = checkError("buffer allocation", __FILE__, __LINE__) == GL_NO_ERROR ? bytes : 0;
}

bool Buffer::upload(void const* data, std::size_t bytes, std::size_t offset) {
  // Testing the offset first keeps m_size - offset from wrapping, and offset + bytes, which could
  // overflow, is not formed. With size 100 and offset 90, 10 bytes pass and 11 are refused.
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

bool ClientMemoryBuffer::supported() { return hasExtension("GL_AMD_pinned_memory"); }

ClientMemoryBuffer::ClientMemoryBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  // Whole pages of their own, zero until written: the driver needs page-aligned memory.
  std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 / 4096 = 2 pages, so
  // 8192.
  std::size_t const mapped = (bytes + page - 1) / page * page;
  void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    Log::error("GL", "cannot map {} bytes for a client-memory buffer", bytes);
    return;
  }
  GLuint id = 0;
  glGenBuffers(1, &id);
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, id);
  glBufferData(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, static_cast<GLsizeiptr>(mapped), memory, GL_STREAM_DRAW);
  glBindBuffer(GL_EXTERNAL_VIRTUAL_MEMORY_BUFFER_AMD, 0);
  if (checkError("client-memory buffer", __FILE__, __LINE__) != GL_NO_ERROR) {
    glDeleteBuffers(1, &id);
    munmap(memory, mapped);
    return;
  }
  // Early returns leave these fields at zero, so valid() is false and the destructor has nothing
  // to unmap.
  m_id = id;
  m_size = bytes;
  m_mapped = mapped;
  m_memory = memory;
}

ClientMemoryBuffer::~ClientMemoryBuffer() {
  if (m_reads) glDeleteSync(m_reads);
  if (!m_id) return;
  glDeleteBuffers(1, &m_id);
  // Commands still queued may read the memory.
  glFinish();
  // The unmapping takes the rounded length, not the requested m_size.
  munmap(m_memory, m_mapped);
}

void ClientMemoryBuffer::fenceReads() {
  // The newer fence signals only after all earlier commands of its context, so it covers the reads
  // the old one stood for.
  if (m_reads) glDeleteSync(m_reads);
  m_reads = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

bool ClientMemoryBuffer::waitForReads() {
  if (!m_reads) return true;
  // The flush bit sends the queued fence to the GPU; without it this wait could be for a command
  // that was not yet submitted.
  GLenum const waited = glClientWaitSync(m_reads, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
  glDeleteSync(m_reads);
  m_reads = nullptr;
  if (waited != GL_WAIT_FAILED) return true;
  Log::error("GL", "Waiting until GL has read a client-memory buffer of {} bytes failed", m_size);
  return false;
}

}  // namespace Tessarin::GL
