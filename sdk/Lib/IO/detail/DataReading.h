#pragma once
// Reading the pixel data that follows an image header: raw or compressed, frame by frame, with
// the sizes checked against the bytes present before any frame buffer is requested.
#include "Lib/IO/ImageLayout.h"
#include "Lib/IO/IoResult.h"

#include "Core/Log.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Tessarin::IO {
class InputFile;
}

namespace Tessarin::IO::detail {

struct DataRegion {
  bool compressed = false;
  /// Compressed bytes available from the current position; ignored for raw data.
  std::uint64_t compressedBytes = 0;
  /// Bytes skipped before the pixels: raw bytes for raw data, decompressed bytes otherwise.
  std::uint64_t skip = 0;
  /// Byte order of the file differs from this machine's.
  bool swap = false;
};

/// Reads layout.frames frames from the file's current position. `what` names the data in
/// messages (the data file's path).
IoResult readFrames(InputFile& file, DataRegion const& region, ImageLayout const& layout, FrameTarget const& target,
                    std::string const& what);

/// Opens the pixel data of a header read from `path`: the detached `dataFile`, or `path` itself positioned at
/// `dataOffset` (the end of the header) when there is none.
IoResult openPixelData(InputFile& file, std::string const& path, std::string const& dataFile, std::uint64_t dataOffset);

bool hostIsBigEndian();

/// Header, then data; on failure the message is logged in `category` and `header` is left untouched.
template <typename Header, typename ReadHeader, typename ReadData>
IoResult readFile(std::string const& path, Header& header, FrameTarget const& target, char const* category,
                  ReadHeader readHeader, ReadData readData) {
  Header parsed;
  IoResult result = readHeader(path, parsed);
  if (result) result = readData(parsed, path, target);
  if (!result) {
    Log::error(category, "{}", result.message);
    return result;
  }
  header = std::move(parsed);
  return result;
}

}  // namespace Tessarin::IO::detail
