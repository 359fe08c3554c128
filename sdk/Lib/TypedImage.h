#pragma once
// A CPU image whose element type T is known at compile time: pointer access, at(x, y, z, c), fill, clone.
// Made by `TypedImage<T>::create` or `MemImage::create` (which picks T from the pixel type).
#include "Lib/MemImage.h"

#include <algorithm>
#include <cassert>
#include <memory>

namespace Tessarin {

template <typename T>
class TypedImage : public MemImage {
  static_assert(isPixelElementType<T>, "TypedImage needs one of the nine pixel element types");

public:
  using ValueType = T;

  /// A zero-filled image of the given size and channels (or over `buffer`, see MemImage::Ownership);
  /// null when the size is negative, channels < 1, the byte size overflows or memory runs out.
  static std::unique_ptr<TypedImage> create(Eigen::Vector3i const& size, int channels = 1, T* buffer = nullptr,
                                            Ownership mode = Own) {
    ImageDescriptor d(pixelTypeOf<T>(), size, channels);
    return create(d, buffer, mode);
  }
  static std::unique_ptr<TypedImage> create(ImageDescriptor d, T* buffer = nullptr, Ownership mode = Own) {
    d.setPixelType(pixelTypeOf<T>());
    std::unique_ptr<MemImage> m = buffer ? MemImage::create(d, buffer, mode) : MemImage::create(d);
    return std::unique_ptr<TypedImage>(static_cast<TypedImage*>(m.release()));
  }

  T* pointer() { return static_cast<T*>(m_data); }
  T const* pointer() const { return static_cast<T const*>(m_data); }
  /// Typed form of MemImage::data().
  T* data() { return pointer(); }
  T const* data() const { return pointer(); }

  T& at(int x, int y = 0, int z = 0, int c = 0) {
    assert(x >= 0 && y >= 0 && z >= 0 && c >= 0 && x < width() && y < height() && z < slices() && c < channels());
    return pointer()[elementIndex(x, y, z, c)];
  }
  T const& at(int x, int y = 0, int z = 0, int c = 0) const {
    assert(x >= 0 && y >= 0 && z >= 0 && c >= 0 && x < width() && y < height() && z < slices() && c < channels());
    return pointer()[elementIndex(x, y, z, c)];
  }
  T& operator[](std::size_t i) { return pointer()[i]; }
  T const& operator[](std::size_t i) const { return pointer()[i]; }

  void fill(T value) { std::fill(pointer(), pointer() + m_elementCount, value); }

  std::unique_ptr<MemImage> clone() const override { return cloneTyped(); }
  std::unique_ptr<TypedImage> cloneTyped() const { return std::unique_ptr<TypedImage>(new TypedImage(*this)); }

  double elementAsDouble(std::size_t i) const override { return static_cast<double>(pointer()[i]); }
  void setElementFromDouble(std::size_t i, double v) override { pointer()[i] = saturateCast<T>(v); }

private:
  friend class MemImage;
  TypedImage(ImageDescriptor const& d, void* data, std::size_t bytes, bool owned) : MemImage(d, data, bytes, owned) {}
  TypedImage(TypedImage const& other) : MemImage(other) {}
};

template <typename T>
TypedImage<T>* MemImage::typed() {
  if (type() != pixelTypeOf<T>()) return nullptr;
  return static_cast<TypedImage<T>*>(this);
}
template <typename T>
TypedImage<T> const* MemImage::typed() const {
  if (type() != pixelTypeOf<T>()) return nullptr;
  return static_cast<TypedImage<T> const*>(this);
}

}  // namespace Tessarin
