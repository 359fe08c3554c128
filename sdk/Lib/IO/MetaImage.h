#pragma once
// MetaImage files: a text header (.mhd) with a separate data file, or header and data in one
// file (.mha, "ElementDataFile = LOCAL").
//
// Read: ObjectType, NDims (1 to 4; a 4th axis holds frames), DimSize, ElementType (MET_CHAR ...
// MET_DOUBLE and their _ARRAY forms), ElementSpacing (or ElementSize), Offset (or Position,
// Origin), TransformMatrix (or Rotation, Orientation), ElementNumberOfChannels, ElementDataFile
// (LOCAL, or one file relative to the header's folder or absolute), BinaryDataByteOrderMSB (or
// ElementByteOrderMSB), CompressedData with CompressedDataSize, HeaderSize. World coordinates
// are LPS. Write: uncompressed .mhd + .raw, or .mha with the data inline (optionally compressed).
// See docs/formats.md.
#include "Lib/IO/ImageLayout.h"
#include "Lib/IO/IoResult.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Tessarin::IO::MetaImage {

struct Header {
  ImageLayout layout;
  bool compressed = false;
  /// Compressed bytes; 0 when the header does not say (then up to the end of the data file).
  std::uint64_t compressedSize = 0;
  bool bigEndian = false;
  /// Resolved path of the data file; empty for LOCAL.
  std::string dataFile;
  /// Offset of the data in the header file (LOCAL only).
  std::uint64_t dataOffset = 0;
  /// Bytes to skip at the start of the data file; -1: the data ends the file.
  std::int64_t headerSize = 0;
};

/// Parses header text (the lines up to and including "ElementDataFile") of the file `path`.
IoResult parseHeader(std::string_view text, std::string const& path, Header& header);
IoResult readHeader(std::string const& path, Header& header);
IoResult readData(Header const& header, std::string const& path, FrameTarget const& target);
IoResult read(std::string const& path, Header& header, FrameTarget const& target);

struct WriteOptions {
  /// Only for .mha: the inline data is zlib-compressed.
  bool compressed = false;
};

std::string headerText(ImageLayout const& layout, WriteOptions const& options, std::string const& dataFile,
                       std::uint64_t compressedSize = 0);

/// Writes ".mhd" (+ ".raw" beside it) or ".mha" (data inline).
IoResult write(std::string const& path, ImageLayout const& layout, FrameSource const& source,
               WriteOptions const& options = {});

}  // namespace Tessarin::IO::MetaImage
