#pragma once
// The layout of the pixel data in an image file, independent of the file format: element type,
// size, channels, frames and the placement of the pixel grid in world coordinates.
//
// World coordinates are millimetres in the patient's LPS frame (x to the left, y to the posterior,
// z to the superior side); a pixel index (i, j, k) sits at
//     world = origin + direction * diag(spacing) * (i, j, k)
// so origin is the centre of the first pixel and the columns of direction are unit axis vectors.
// Pixel data in memory: channels interleaved, x fastest, then y, then z; one buffer per frame,
// in the byte order of this machine.
#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Tessarin::IO {

/// Element types, numbered like the GL type enums the host's pixel types use.
enum class ElementType : std::uint32_t {
  Int8 = 0x1400,
  UInt8 = 0x1401,
  Int16 = 0x1402,
  UInt16 = 0x1403,
  Int32 = 0x1404,
  UInt32 = 0x1405,
  Float = 0x1406,
  Double = 0x140A,
};

/// Bytes per element; 0 for a value outside the enumeration.
std::size_t elementSize(ElementType type);
/// "int8", "uint8", ... "float", "double"; empty for a value outside the enumeration.
std::string_view elementTypeName(ElementType type);
/// The element type of a GL type code, or none.
std::optional<ElementType> elementTypeFromCode(std::uint32_t code);

struct ImageLayout {
  ElementType type = ElementType::UInt8;
  /// Width, height, depth; depth is 1 for a 2-D image.
  std::array<std::int64_t, 3> size{0, 0, 1};
  /// 2 or 3: the number of spatial axes written to a file (a 3-D image may have depth 1).
  int spatialDims = 2;
  int channels = 1;
  int frames = 1;
  Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
  Eigen::Matrix3d direction = Eigen::Matrix3d::Identity();
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  /// False when the file gave no origin and no direction (only spacing, or nothing): the caller
  /// then places the image at its default position.
  bool hasPlacement = false;

  std::size_t pixelCount() const;
  /// Bytes of one frame.
  std::size_t frameBytes() const;
};

/// Receives the buffer (layout.frameBytes() bytes) into which frame `index` is read; returning
/// null stops the reading with an error.
using FrameTarget = std::function<void*(int index)>;
/// Supplies the pixel bytes of frame `index` (layout.frameBytes() bytes).
using FrameSource = std::function<void const*(int index)>;

/// Checks a layout read from a file before anything is allocated: positive sizes, a known
/// element type, 1..4096 channels, at least one frame, and a total byte count that fits in
/// 63 bits. Returns an empty text when the layout is sound, otherwise what is wrong.
std::string checkLayout(ImageLayout const& layout);

/// Reverses the byte order of every element of a buffer in place.
void swapBytes(void* data, std::size_t bytes, std::size_t elementBytes);

}  // namespace Tessarin::IO
