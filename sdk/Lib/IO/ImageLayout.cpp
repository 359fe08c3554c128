/*
 * Supplies the size arithmetic, validation and byte swapping for pixel layouts, whatever the file
 * format. Element size is the base: it decides which type codes are known and enters each byte
 * count. The byte counts are plain products without overflow checks, so a layout from a file has
 * to pass checkLayout before they are relied on.
 */
#include "Lib/IO/ImageLayout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Tessarin::IO {

std::size_t elementSize(ElementType type) {
  switch (type) {
    case ElementType::Int8:
    case ElementType::UInt8: return 1;
    case ElementType::Int16:
    case ElementType::UInt16: return 2;
    case ElementType::Int32:
    case ElementType::UInt32:
    case ElementType::Float: return 4;
    case ElementType::Double: return 8;
  }
  // Reached by a value cast from an unknown code; callers use the 0 as the test for an invalid
  // type.
  return 0;
}

std::string_view elementTypeName(ElementType type) {
  switch (type) {
    case ElementType::Int8: return "int8";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int16: return "int16";
    case ElementType::UInt16: return "uint16";
    case ElementType::Int32: return "int32";
    case ElementType::UInt32: return "uint32";
    case ElementType::Float: return "float";
    case ElementType::Double: return "double";
  }
  return {};
}

// The cast is valid for any 32-bit code because the enum has a fixed underlying type; elementSize
// then decides: 0x1406 gives Float, 0x1407 none.
std::optional<ElementType> elementTypeFromCode(std::uint32_t code) {
  auto type = static_cast<ElementType>(code);
  if (elementSize(type) == 0) return std::nullopt;
  return type;
}

std::size_t ImageLayout::pixelCount() const {
  return static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * static_cast<std::size_t>(size[2]);
}

// For example, 512 x 512 x 1 pixels with 3 channels of UInt16 take 1,572,864 bytes.
std::size_t ImageLayout::frameBytes() const {
  return pixelCount() * static_cast<std::size_t>(channels) * elementSize(type);
}

std::string checkLayout(ImageLayout const& layout) {
  if (elementSize(layout.type) == 0) return "unknown element type";
  if (layout.spatialDims < 1 || layout.spatialDims > 3) return "unsupported number of spatial axes";
  for (int i = 0; i < 3; ++i) {
    if (layout.size[i] < 1) return "image size must be positive in every axis";
    if (layout.size[i] > std::numeric_limits<std::int32_t>::max()) return "image size is too large";
  }
  if (layout.channels < 1 || layout.channels > 4096) return "unsupported channel count";
  if (layout.frames < 1) return "frame count must be positive";
  // The product of all factors must fit in 63 bits.
  std::uint64_t total = elementSize(layout.type);
  // Factors are already known to be positive, so their conversion to unsigned is exact. With
  // one-byte elements and three axes of 2147483647, the second product still fits and the third is
  // refused.
  auto multiply = [&total](std::uint64_t factor) {
    if (__builtin_mul_overflow(total, factor, &total)) return false;
    return total <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  };
  if (!multiply(layout.size[0]) || !multiply(layout.size[1]) || !multiply(layout.size[2]) ||
      !multiply(layout.channels) || !multiply(layout.frames))
    return "image size overflows";
  // NaN would pass the comparison with 0, hence the separate finiteness test.
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(layout.spacing[i]) || layout.spacing[i] <= 0) return "spacing must be positive and finite";
  if (!layout.direction.allFinite() || !layout.origin.allFinite()) return "orientation holds non-finite values";
  return {};
}

void swapBytes(void* data, std::size_t bytes, std::size_t elementBytes) {
  // Single bytes have no order, and a size of 0 would keep the loop below from advancing.
  if (elementBytes <= 1) return;
  auto* p = static_cast<unsigned char*>(data);
  // Bytes 01 02 03 04 become 04 03 02 01. An incomplete element at the end stays untouched: of 10
  // bytes with size 4, 8 are swapped.
  for (std::size_t i = 0; i + elementBytes <= bytes; i += elementBytes) std::reverse(p + i, p + i + elementBytes);
}

}  // namespace Tessarin::IO
