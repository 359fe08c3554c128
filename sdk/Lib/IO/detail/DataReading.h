#pragma once
// Reading the pixel data that follows an image header: raw or compressed, frame by frame, with
// the sizes checked against the bytes present before any frame buffer is requested.
#include "Lib/IO/ImageLayout.h"
#include "Lib/IO/IoResult.h"

#include <cstdint>
#include <string>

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

}  // namespace Tessarin::IO::detail
