/*
 * Encodes a grey image in memory and writes the finished file in one go. Rows are copied with a
 * filter byte in front and deflated by zlib, then chunk() frames header, data and end mark through
 * put32(). Nothing touches the disk until the encoding has succeeded.
 */
#include "PngWriter.h"

#include "Lib/IO/AtomicFileWriter.h"

#include <zlib.h>

namespace Tessarin::App {

namespace {

// Most significant byte first, as PNG requires: 300 becomes 0, 0, 1, 44.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The array type takes a four-letter literal with its closing zero, which is not copied.
void chunk(std::vector<std::uint8_t>& out, char const (&type)[5], std::vector<std::uint8_t> const& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t const start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data, not the length.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

bool writeGreyPng(std::string const& path, int width, int height, std::vector<std::uint8_t> const& pixels) {
  // The cast makes the product a size_t, so large images do not overflow int.
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * height) return false;

  std::vector<std::uint8_t> raw;
  raw.reserve(static_cast<std::size_t>(width + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type None
    raw.insert(raw.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y) * width,
               pixels.begin() + static_cast<std::ptrdiff_t>(y + 1) * width);
  }
  // compressBound gives the worst case for the buffer; compress2 then sets packedSize to the
  // length really used, and the resize cuts the rest.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8 bits, grey, deflate, adaptive filtering, no interlace
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", {});

  IO::AtomicFileWriter out(path);
  return out.open() && out.write(file.data(), file.size()) && out.commit();
}

}  // namespace Tessarin::App
