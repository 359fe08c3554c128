#include "Lib/IO/detail/DataReading.h"

#include "Core/String.h"
#include "Lib/IO/Compression.h"
#include "Lib/IO/InputFile.h"

#include <algorithm>
#include <bit>
#include <vector>
#include <fmt/format.h>

namespace Tessarin::IO::detail {

bool hostIsBigEndian() { return std::endian::native == std::endian::big; }

IoResult readFrames(InputFile& file, DataRegion const& region, ImageLayout const& layout, FrameTarget const& target,
                    std::string const& what) {
  std::uint64_t frameBytes = layout.frameBytes();
  std::uint64_t total = frameBytes * static_cast<std::uint64_t>(layout.frames);
  if (!region.compressed) {
    std::uint64_t available = file.remaining();
    if (region.skip > available || total > available - region.skip)
      return IoResult::failure(what, fmt::format("data is truncated: {} bytes of pixel data expected, {} present", total,
                                                 available > region.skip ? available - region.skip : 0));
    if (!file.seek(file.position() + region.skip)) return IoResult::failure(what, "cannot seek to the pixel data");
    for (int f = 0; f < layout.frames; ++f) {
      void* buffer = target(f);
      if (!buffer) return IoResult::failure(what, fmt::format("no memory for frame {}", f));
      if (!file.read(buffer, frameBytes)) return IoResult::failure(what, fmt::format("short read in frame {}", f));
      if (region.swap) swapBytes(buffer, frameBytes, elementSize(layout.type));
    }
    return IoResult::success();
  }
  std::uint64_t compressed = std::min(region.compressedBytes, file.remaining());
  if (total + region.skip > maxInflatedSize(compressed) || total + region.skip < total)
    return IoResult::failure(what, fmt::format("declared size of {} bytes cannot come from {} compressed bytes", total,
                                               compressed));
  // A stream is trusted with memory only as far as it has shown itself to inflate: before a frame buffer is
  // requested, a second reader ahead of this one (dropping what it inflates, in small steps) has inflated every
  // byte the frames so far need. Memory then never runs ahead of the bytes the stream has delivered: a valid
  // start followed by garbage fails having allocated no more than its valid part (a trust by the compressed
  // bytes read would let a 10 MB file commit half a gigabyte first). The cost is inflating twice.
  std::uint64_t const declared = total + region.skip;
  InputFile aheadFile;
  if (!aheadFile.open(file.path()) || !aheadFile.seek(file.position()))
    return IoResult::failure(what, aheadFile.error().empty() ? "cannot seek to the pixel data" : aheadFile.error());
  InflateReader ahead(aheadFile, compressed);
  std::uint64_t aheadOut = 0;
  std::vector<unsigned char> dropped;
  auto proveFor = [&](std::uint64_t allocated, int frame) -> IoResult {
    while (aheadOut < declared && aheadOut < allocated) {
      dropped.resize(std::size_t(1) << 16);
      std::size_t const step = static_cast<std::size_t>(std::min<std::uint64_t>(dropped.size(), declared - aheadOut));
      if (!ahead.read(dropped.data(), step)) {
        std::uint64_t const at = aheadOut > region.skip ? (aheadOut - region.skip) / frameBytes : 0;
        return IoResult::failure(what, fmt::format("{} (frame {})", ahead.error(), std::max<std::uint64_t>(at, frame)));
      }
      aheadOut += step;
    }
    return IoResult::success();
  };
  InflateReader reader(file, compressed);
  if (region.skip > 0 && !reader.skip(region.skip)) return IoResult::failure(what, reader.error());
  for (int f = 0; f < layout.frames; ++f) {
    if (IoResult proven = proveFor(region.skip + frameBytes * std::uint64_t(f + 1), f); !proven) return proven;
    void* buffer = target(f);
    if (!buffer) return IoResult::failure(what, fmt::format("no memory for frame {}", f));
    if (!reader.read(buffer, frameBytes))
      return IoResult::failure(what, fmt::format("{} (frame {})", reader.error(), f));
    if (region.swap) swapBytes(buffer, frameBytes, elementSize(layout.type));
  }
  return IoResult::success();
}

IoResult openPixelData(InputFile& file, std::string const& path, std::string const& dataFile, std::uint64_t dataOffset) {
  std::string const& dataPath = dataFile.empty() ? path : dataFile;
  if (!file.open(dataPath)) {
    if (dataFile.empty()) return IoResult::failure(path, file.error());
    return IoResult::failure(path, fmt::format("data file \"{}\": {}", String::excerpt(dataPath, 256), file.error()));
  }
  if (dataFile.empty() && !file.seek(dataOffset))
    return IoResult::failure(path, "data is truncated: no pixel data after the header");
  return IoResult::success();
}

}  // namespace Tessarin::IO::detail
