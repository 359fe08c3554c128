/*
 * Creates, copies, fills and stores pixel buffers whose element type is known only at run time.
 * Creation checks the descriptor, allocates or adopts a buffer, then wraps it in the TypedImage
 * that matches the pixel type. The ownership flag set there decides whether the destructor
 * releases the buffer. Loading and saving pass through an intermediate copy, in memory or on disk,
 * so that a failed transfer does not replace the earlier content.
 */
#include "Lib/MemImage.h"

#include "Core/Log.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

namespace Tessarin {

namespace {
constexpr std::size_t kAlignment = 64;
constexpr char const* kCategory = "Lib.MemImage";
}  // namespace

// Running out of memory gives null, which create logs and the copy constructor turns into
// bad_alloc. The buffer must be released with the same alignment, as the destructor does.
void* MemImage::allocate(std::size_t bytes) {
  // Never a null buffer, so that data() of an empty image is still a valid pointer.
  return ::operator new(bytes == 0 ? kAlignment : bytes, std::align_val_t(kAlignment), std::nothrow);
}

MemImage::MemImage(ImageDescriptor const& d, void* data, std::size_t bytes, bool owned)
    : Image(d), m_data(data), m_byteSize(bytes), m_owned(owned) {
  m_elementCount = d.elementCount().value_or(0);
  m_channels1 = static_cast<std::size_t>(std::max(1, d.channels()));
}

// The copy owns its buffer even when the source borrows one, so it may outlive the external
// memory.
MemImage::MemImage(MemImage const& other)
    : Image(other),
      m_byteSize(other.m_byteSize),
      m_elementCount(other.m_elementCount),
      m_channels1(other.m_channels1),
      m_owned(true) {
  m_data = allocate(m_byteSize);
  if (!m_data) throw std::bad_alloc();
  if (m_byteSize) std::memcpy(m_data, other.m_data, m_byteSize);
}

MemImage::~MemImage() {
  if (m_owned && m_data) ::operator delete(m_data, std::align_val_t(kAlignment));
}

std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& descriptor) {
  return create(descriptor, nullptr, Own);
}

std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& d, void* buffer, Ownership mode) {
  if (!isValidPixelType(pixelTypeCode(d.pixelType()))) {
    Log::error(kCategory, "Cannot create image: unknown pixel type 0x{:x}", pixelTypeCode(d.pixelType()));
    return nullptr;
  }
  if (d.channels() < 1 || d.size().minCoeff() < 0) {
    Log::error(kCategory, "Cannot create image of {}: sizes must not be negative and channels at least 1",
               d.toString());
    return nullptr;
  }
  std::optional<std::size_t> bytes = d.byteSize();
  if (!bytes) {
    Log::error(kCategory, "Cannot create image of {}: its byte size overflows", d.toString());
    return nullptr;
  }
  void* data = nullptr;
  bool owned = true;
  // Borrow without a buffer falls through to the allocating branch, so the image then owns zeroed
  // memory.
  if (buffer && mode == Borrow) {
    data = buffer;
    owned = false;
  } else {
    data = allocate(*bytes);
    if (!data) {
      Log::error(kCategory, "Cannot create image of {}: out of memory ({} bytes)", d.toString(), *bytes);
      return nullptr;
    }
    if (buffer) std::memcpy(data, buffer, *bytes);
    else std::memset(data, 0, *bytes);
  }
  std::unique_ptr<MemImage> out;
  visitPixelType(d.pixelType(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    out.reset(new TypedImage<T>(d, data, *bytes, owned));
  });
  return out;
}

void MemImage::fillStorage(double value) {
  visitPixelType(type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    // The static_cast relies on create having built the object as the TypedImage of this same
    // pixel type. In an unsigned 8-bit image a value of 300 is stored as 255.
    static_cast<TypedImage<T>*>(this)->fill(saturateCast<T>(value));
  });
}

bool MemImage::load(std::string const& path, std::size_t offset) {
  std::error_code ec;
  auto const fileSize = std::filesystem::file_size(path, ec);
  if (ec) {
    Log::error(kCategory, "Cannot read '{}': {}", path, ec.message());
    return false;
  }
  // Testing the offset first keeps the unsigned subtraction from wrapping. A 100-byte file read
  // from offset 20 leaves 80 bytes, enough for an 80-byte image; surplus bytes at the end are
  // ignored.
  if (fileSize < offset || fileSize - offset < m_byteSize) {
    Log::error(kCategory, "Cannot read '{}': the file holds {} bytes, the image needs {} from offset {}", path,
               fileSize, m_byteSize, offset);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Log::error(kCategory, "Cannot open '{}'", path);
    return false;
  }
  // Read into a scratch buffer first so that a failing read leaves the image as it was.
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[m_byteSize ? m_byteSize : 1]);
  if (!scratch) {
    Log::error(kCategory, "Cannot read '{}': out of memory", path);
    return false;
  }
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(scratch.get(), static_cast<std::streamsize>(m_byteSize));
  // The size check above is not enough, since the file can change or fail between that query and
  // the read.
  if (static_cast<std::size_t>(in.gcount()) != m_byteSize) {
    Log::error(kCategory, "Cannot read '{}': short read ({} of {} bytes)", path, in.gcount(), m_byteSize);
    return false;
  }
  if (m_byteSize) std::memcpy(m_data, scratch.get(), m_byteSize);
  return true;
}

bool MemImage::save(std::string const& path) const {
  namespace fs = std::filesystem;
  fs::path const target(path);
  fs::path tmp = target;
  // The object's address keeps the names of two living images apart, and staying in the target's
  // folder lets the rename work within one file system.
  tmp += ".tmp-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  {
    // The enclosing block closes the stream before the rename, which some platforms refuse for an
    // open file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      Log::error(kCategory, "Cannot write '{}': the folder is not writable", path);
      return false;
    }
    out.write(static_cast<char const*>(m_data), static_cast<std::streamsize>(m_byteSize));
    // Flushing brings errors of still buffered bytes to light while the temporary file can be
    // dropped.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      Log::error(kCategory, "Cannot write '{}': write failed", path);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    Log::error(kCategory, "Cannot write '{}': {}", path, ec.message());
    return false;
  }
  return true;
}

}  // namespace Tessarin
