#pragma once
// NRRD image files (.nrrd with attached data, .nhdr with a detached data file).
//
// Read: encodings raw and gzip, every element type of ImageLayout, little and big endian, 1 to 3
// spatial axes, an optional leading channel axis and an optional trailing frame axis, "space
// directions", "space origin", "spacings", "space" (LPS, RAS, LAS and the generic spaces), one
// detached data file (relative to the header's folder or absolute), "line skip" and "byte skip".
// Non-spatial axes are recognised by a "none" entry in "space directions", or, without
// directions, by their kind (range kinds such as "vector" or "RGB-color" for channels, "time" or
// "list" for frames); a 4-axis file with neither is taken as three spatial axes and frames.
// Write: LPS space, raw or gzip, attached (.nrrd) or detached (.nhdr plus .raw / .raw.gz).
// See docs/formats.md.
#include "Lib/IO/ImageLayout.h"
#include "Lib/IO/IoResult.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace Tessarin::IO::Nrrd {

enum class Encoding { Raw, Gzip };

struct Header {
  ImageLayout layout;
  Encoding encoding = Encoding::Raw;
  bool bigEndian = false;
  /// Resolved path of the detached data file; empty when the data follows the header.
  std::string dataFile;
  /// Byte offset of the data in the header file (attached data only).
  std::uint64_t dataOffset = 0;
  std::int64_t lineSkip = 0;
  std::int64_t byteSkip = 0;
  /// The "key:=value" pairs of the header.
  std::map<std::string, std::string> keyValues;
};

/// Parses header text (everything before the blank line) of the file `path`; detached data file
/// names are resolved against the folder of `path`.
IoResult parseHeader(std::string_view text, std::string const& path, Header& header);
/// Reads and parses the header of a file.
IoResult readHeader(std::string const& path, Header& header);

/// Reads the pixel data that a header describes, frame by frame. Sizes are checked against the
/// data present before the first frame is requested.
IoResult readData(Header const& header, std::string const& path, FrameTarget const& target);
/// readHeader and readData in one.
IoResult read(std::string const& path, Header& header, FrameTarget const& target);

struct WriteOptions {
  Encoding encoding = Encoding::Raw;
  int compressionLevel = 6;
  /// Written as "key:=value" lines (keys and values without line breaks).
  std::map<std::string, std::string> keyValues;
};

/// The header text the writer produces for a layout (data file name empty: attached).
std::string headerText(ImageLayout const& layout, WriteOptions const& options, std::string const& dataFile = {});

/// Writes an image; a path ending in ".nhdr" gets a detached data file beside it.
IoResult write(std::string const& path, ImageLayout const& layout, FrameSource const& source,
               WriteOptions const& options = {});

}  // namespace Tessarin::IO::Nrrd
