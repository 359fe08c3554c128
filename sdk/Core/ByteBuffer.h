/*
 * Gives read access to a byte range through a pointer and a count, whoever owns the bytes. The
 * owning type derives from the view and sets the same two fields, so a function taking a view
 * reads either kind without a conversion.
 */
#pragma once
// Byte blocks: ByteBufferView borrows bytes it never frees; ByteBuffer owns its bytes and can be
// passed wherever a view is expected.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Tessarin {

// Declared early because copy() returns it by value.
class ByteBuffer;

// Copying a view copies the pointer, not the bytes, so they must outlive every copy of it.
class ByteBufferView {
public:
  ByteBufferView() = default;
  ByteBufferView(char const* data, std::size_t size) : m_data(data), m_size(size) {}
  ByteBufferView(unsigned char const* data, std::size_t size)
      : m_data(reinterpret_cast<char const*>(data)), m_size(size) {}
  virtual ~ByteBufferView() = default;
  ByteBufferView(ByteBufferView const&) = default;
  ByteBufferView& operator=(ByteBufferView const&) = default;

  char const* data() const { return m_data; }
  unsigned char const* bytes() const { return reinterpret_cast<unsigned char const*>(m_data); }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  std::string_view view() const { return {m_data, m_size}; }
  std::string toString() const { return std::string(m_data, m_size); }

  /// An owned copy of the viewed bytes.
  ByteBuffer copy() const;

protected:
  char const* m_data = nullptr;
  std::size_t m_size = 0;
};

class ByteBuffer : public ByteBufferView {
public:
  ByteBuffer() = default;
  /// `size` zero bytes.
  explicit ByteBuffer(std::size_t size);
  ByteBuffer(char const* data, std::size_t size);
  explicit ByteBuffer(std::string_view text) : ByteBuffer(text.data(), text.size()) {}
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(ByteBuffer const& other);
  ByteBuffer& operator=(ByteBuffer const& other);
  ~ByteBuffer() override = default;

  using ByteBufferView::data;
  // Hides the inherited read-only overload, which the using line brings back for const buffers.
  char* data() { return m_storage.get(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(m_storage.get()); }

private:
  // m_data must point at this block, or be null with it; whatever replaces one has to update the
  // other.
  std::unique_ptr<char[]> m_storage;
};

}  // namespace Tessarin
