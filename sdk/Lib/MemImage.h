#pragma once
// A CPU image of run-time pixel type: the descriptor and a 64-byte aligned pixel buffer in the layout that
// ImageDescriptor.h describes. Every MemImage is a `TypedImage<T>` of its element type (MemImage::create
// makes the right one), so code that knows the type can downcast with `typed<T>()`.
#include "Lib/Image.h"

#include <cstddef>
#include <memory>
#include <string>

namespace Tessarin {

template <typename T>
class TypedImage;

class MemImage : public Image {
public:
  /// How `create` treats an external buffer: Own copies it into a buffer of the image's own (also when no
  /// buffer is given: the image allocates); Borrow uses the caller's buffer, which must outlive the image.
  enum Ownership : int { Own = 0, Borrow = 1 };

  ~MemImage() override;
  Location location() const override { return Memory; }

  /// A new zero-filled image of the descriptor; null (with an error in "Lib.MemImage") when the descriptor
  /// has an invalid pixel type, a negative size, no channel, an overflowing byte size, or memory runs out.
  static std::unique_ptr<MemImage> create(ImageDescriptor const& descriptor);
  /// As above, but over an external buffer holding byteSize() bytes (see Ownership).
  static std::unique_ptr<MemImage> create(ImageDescriptor const& descriptor, void* buffer, Ownership mode);

  void* data() { return m_data; }
  void const* data() const { return m_data; }
  std::size_t byteSize() const { return m_byteSize; }
  std::size_t elementCount() const { return m_elementCount; }
  std::size_t pixelCount() const { return m_channels1 == 0 ? 0 : m_elementCount / m_channels1; }
  bool ownsData() const { return m_owned; }

  /// Deep copy (own buffer), same dynamic type.
  virtual std::unique_ptr<MemImage> clone() const = 0;

  /// Element as double (stored number, no intensity mapping); index in the layout of ImageDescriptor.h.
  virtual double elementAsDouble(std::size_t index) const = 0;
  /// Stores a double, rounded and saturated for integer types (NaN stores 0).
  virtual void setElementFromDouble(std::size_t index, double value) = 0;
  double valueAt(int x, int y, int z = 0, int c = 0) const { return elementAsDouble(elementIndex(x, y, z, c)); }
  std::size_t elementIndex(int x, int y, int z = 0, int c = 0) const {
    return ((static_cast<std::size_t>(z) * height() + y) * width() + x) * channels() + c;
  }
  /// Sets every element to the stored number `value` (saturated for integer types).
  void fillStorage(double value);

  /// Fills the pixel buffer from a raw file of exactly the pixel bytes, starting at byte `offset` of the file.
  /// Fails (false, image unchanged, error naming the file) when the file is missing or shorter than needed.
  bool load(std::string const& path, std::size_t offset = 0);
  /// Writes the pixel bytes (no header) to a temporary file next to `path` and renames it.
  bool save(std::string const& path) const;

  /// This image as `TypedImage<T>`, or null when T is not its element type.
  template <typename T>
  TypedImage<T>* typed();
  template <typename T>
  TypedImage<T> const* typed() const;

protected:
  MemImage(ImageDescriptor const& d, void* data, std::size_t bytes, bool owned);
  /// Copy with an own, copied buffer.
  MemImage(MemImage const& other);
  MemImage& operator=(MemImage const&) = delete;

  static void* allocate(std::size_t bytes);

  void* m_data = nullptr;
  std::size_t m_byteSize = 0;
  std::size_t m_elementCount = 0;
  std::size_t m_channels1 = 1;
  bool m_owned = true;
};

}  // namespace Tessarin

// Typed access is part of the MemImage interface.
#include "Lib/TypedImage.h"
