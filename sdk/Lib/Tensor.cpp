/*
 * Resizes, saves and loads a vector of doubles and tells listeners about changes. Loading sizes
 * the stream first to choose between one bulk read and chunked reads, and swaps the new buffer in
 * only once it is full. Accessors follow the tensor's deletion signal, so they drop their pointer
 * when it goes away.
 */
#include "Lib/Tensor.h"

#include "Core/ScopeGuard.h"

#include <istream>
#include <limits>
#include <new>
#include <ostream>

namespace Tessarin {

namespace {
/// Bytes left in a seekable stream; max for a stream that cannot tell (then reads are bounded by chunks).
std::uint64_t bytesLeft(std::istream& is) {
  std::istream::pos_type here = is.tellg();
  if (here == std::istream::pos_type(-1)) {
    // A leftover failbit would make the caller's next read fail at once.
    is.clear(is.rdstate() & ~std::ios::failbit);
    return std::numeric_limits<std::uint64_t>::max();
  }
  is.seekg(0, std::ios::end);
  std::istream::pos_type end = is.tellg();
  is.seekg(here);
  if (end == std::istream::pos_type(-1) || !is) {
    is.clear();
    is.seekg(here);
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(end - here);
}
}  // namespace

void Tensor<1>::resize(unsigned long count) {
  // An equal count keeps buffer and values but still emits below. make_unique zero-fills a new
  // buffer, and if it throws, the old buffer and count are untouched.
  if (count != m_count) {
    std::unique_ptr<double[]> buffer = count ? std::make_unique<double[]>(count) : nullptr;
    m_buffer = std::move(buffer);
    m_count = count;
  }
  emitModified();
}

std::string Tensor<1>::describe() const { return "Tensor of size " + std::to_string(m_count); }

bool Tensor<1>::serialize(std::ostream& os) const {
  if (!os.good()) return false;
  std::uint64_t count = m_count;
  os.write(reinterpret_cast<char const*>(&count), sizeof(count));
  if (m_count) os.write(reinterpret_cast<char const*>(m_buffer.get()), std::streamsize(bufferSize()));
  return true;
}

bool Tensor<1>::deserialize(std::istream& is) {
  if (!is.good()) return false;
  // The guard fires on every exit from here on, failed reads included; on success that is after
  // buffer and count have both been set.
  auto emit = Utils::makeScopeGuard([this] { emitModified(); });
  std::uint64_t count = 0;
  if (!is.read(reinterpret_cast<char*>(&count), sizeof(count))) return false;
  if (count == 0) {
    m_buffer.reset();
    m_count = 0;
    return false;
  }
  std::uint64_t const left = bytesLeft(is);
  // Dividing instead of multiplying avoids overflow for a huge count. With 20 bytes left, 20 / 8 =
  // 2, so a count of 3 is refused. The second test still bounds the count when the length is
  // unknown.
  if (count > left / sizeof(double) || count > std::numeric_limits<std::size_t>::max() / sizeof(double)) return false;
  std::unique_ptr<double[]> buffer;
  if (left != std::numeric_limits<std::uint64_t>::max()) {
    buffer = std::make_unique<double[]>(count);
    if (!is.read(reinterpret_cast<char*>(buffer.get()), std::streamsize(count * sizeof(double)))) return false;
  } else {
    // A stream that cannot tell its length is read in bounded chunks, so a forged count allocates no
    // more than the bytes that really arrive.
    std::vector<double> values;
    // 65536 doubles, or 512 KiB per read.
    constexpr std::uint64_t kChunk = 1 << 16;
    while (values.size() < count) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, count - values.size()));
      std::size_t at = values.size();
      values.resize(at + n);
      if (!is.read(reinterpret_cast<char*>(values.data() + at), std::streamsize(n * sizeof(double)))) return false;
    }
    buffer = std::make_unique<double[]>(count);
    std::copy(values.begin(), values.end(), buffer.get());
  }
  m_buffer = std::move(buffer);
  m_count = static_cast<unsigned long>(count);
  return true;
}

Tensor<1>::ConstAccess::ConstAccess(Tensor const* tensor) : m_tensor(tensor) {
  // The pointer is null when copying an accessor whose tensor has already been deleted.
  if (tensor) tensor->signalDeleted.connect(this, &ConstAccess::onDataDeleted);
}

void Tensor<1>::ConstAccess::onDataDeleted(Data const* data) {
  if (data == m_tensor) m_tensor = nullptr;
}

Tensor<1>::Access::~Access() {
  // onDataDeleted has nulled the pointer if the tensor went first, so nothing is emitted through a
  // dead object.
  if (m_tensor) m_tensor->emitModified();
}

}  // namespace Tessarin
