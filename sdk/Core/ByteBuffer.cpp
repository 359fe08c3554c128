/*
 * Keeps the pointer and size inherited from the view in step with the storage the buffer owns.
 * Copies go through the zero-filling constructor, and copy assignment through move assignment.
 */
#include "Core/ByteBuffer.h"

#include <cstring>
#include <utility>

namespace Tessarin {

ByteBuffer ByteBufferView::copy() const { return ByteBuffer(m_data, m_size); }

// Size 0 allocates nothing and leaves the data pointer null.
ByteBuffer::ByteBuffer(std::size_t size) : m_storage(size ? new char[size]() : nullptr) {
  m_data = m_storage.get();
  m_size = size;
}

ByteBuffer::ByteBuffer(char const* data, std::size_t size) : ByteBuffer(size) {
  if (size) std::memcpy(m_storage.get(), data, size);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : m_storage(std::move(other.m_storage)) {
  // Moving the storage does not clear the source's inherited pointer and size, so both are reset
  // here.
  m_data = std::exchange(other.m_data, nullptr);
  m_size = std::exchange(other.m_size, 0);
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    m_storage = std::move(other.m_storage);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer const& other) : ByteBuffer(other.m_data, other.m_size) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer const& other) {
  // The copy is complete before the old bytes are released.
  if (this != &other) *this = ByteBuffer(other.m_data, other.m_size);
  return *this;
}

}  // namespace Tessarin
