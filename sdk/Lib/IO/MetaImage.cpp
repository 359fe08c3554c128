/*
 * Reads and writes images as a text header plus raw or zlib-compressed pixels. For reading,
 * readHeader collects lines up to ElementDataFile, parseHeader turns them into a Header, and
 * readData uses that Header to locate the pixel bytes and pass them on to the frame target. For
 * writing, write checks the layout, pulls frames from the source and puts the result of headerText
 * before or beside them. parseHeader and headerText must agree on the order of the matrix numbers,
 * on the frame axis field and on ElementDataFile coming last, or a written file would not read
 * back as the same image.
 */
#include "Lib/IO/MetaImage.h"

#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/IO/Compression.h"
#include "Lib/IO/InputFile.h"
#include "Lib/IO/detail/DataReading.h"
#include "Lib/IO/detail/TextParsing.h"

#include "Core/Log.h"
#include "Core/String.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace Tessarin::IO::MetaImage {

namespace {

// Our field naming the axis (0-based) that holds the frames of a stack of 2-D images; other readers skip it.
constexpr char const* kFrameAxisField = "TessarinFrameAxis";

using detail::formatDouble;
using detail::lower;
using detail::parseDoubles;
using detail::parseInt;
using detail::trim;
using detail::words;

constexpr char const* kCategory = "IO.MetaImage";

// Names are matched case-sensitively, unlike field keys. The _ARRAY suffix is cut off first, so
// "MET_UCHAR_ARRAY" (15 characters) becomes "MET_UCHAR" (9); the channel count comes from its own
// field.
std::optional<ElementType> parseElementType(std::string_view text) {
  std::string t(trim(text));
  if (t.size() > 6 && t.ends_with("_ARRAY")) t.resize(t.size() - 6);
  if (t == "MET_CHAR") return ElementType::Int8;
  if (t == "MET_UCHAR") return ElementType::UInt8;
  if (t == "MET_SHORT") return ElementType::Int16;
  if (t == "MET_USHORT") return ElementType::UInt16;
  if (t == "MET_INT" || t == "MET_LONG") return ElementType::Int32;
  if (t == "MET_UINT" || t == "MET_ULONG") return ElementType::UInt32;
  if (t == "MET_FLOAT") return ElementType::Float;
  if (t == "MET_DOUBLE") return ElementType::Double;
  return std::nullopt;
}

// Reverse of parseElementType, with one name per type: a file read as MET_LONG is written back as
// MET_INT.
std::string_view elementTypeText(ElementType type) {
  switch (type) {
    case ElementType::Int8: return "MET_CHAR";
    case ElementType::UInt8: return "MET_UCHAR";
    case ElementType::Int16: return "MET_SHORT";
    case ElementType::UInt16: return "MET_USHORT";
    case ElementType::Int32: return "MET_INT";
    case ElementType::UInt32: return "MET_UINT";
    case ElementType::Float: return "MET_FLOAT";
    case ElementType::Double: return "MET_DOUBLE";
  }
  return {};
}

// Three outcomes: true, false, or nullopt for other text, which lets callers tell a bad value from
// a plain "False".
std::optional<bool> parseBool(std::string_view text) {
  std::string t = lower(trim(text));
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  return std::nullopt;
}

}  // namespace

// Works in two passes: the lines are first gathered into a map, then the fields are checked in a
// fixed order, so their order in the file doesn't matter except that ElementDataFile ends the
// header. `out` is assigned only at the very end, so a failed parse leaves the caller's Header as
// it was.
IoResult parseHeader(std::string_view text, std::string const& path, Header& out) {
  auto fail = [&path](std::string const& what) { return IoResult::failure(path, what); };
  std::map<std::string, std::string> fields;  // lower-case key -> value
  bool sawDataFile = false;
  std::size_t start = 0;
  int lineNumber = 0;
  // Stops after ElementDataFile, since what follows may be pixel data. A key that occurs twice
  // keeps its last value.
  while (start < text.size() && !sawDataFile) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == '%' || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("malformed header line {}: \"{}\"", lineNumber, String::excerpt(line)));
    std::string key = lower(trim(line.substr(0, eq)));
    fields[key] = std::string(trim(line.substr(eq + 1)));
    if (key == "elementdatafile") sawDataFile = true;
  }
  if (fields.empty()) return fail("not a MetaImage file (no header fields)");
  // Looks up aliases in the order given, not in file order: with both Offset and Origin present,
  // Offset wins.
  auto get = [&fields](std::initializer_list<char const*> names) -> std::optional<std::string> {
    for (char const* n : names) {
      auto it = fields.find(n);
      if (it != fields.end()) return it->second;
    }
    return std::nullopt;
  };

  if (auto objectType = get({"objecttype"}); objectType && lower(*objectType) != "image")
    return fail(fmt::format("unsupported ObjectType \"{}\"", String::excerpt(*objectType)));
  auto ndimsText = get({"ndims"});
  if (!ndimsText) return fail("missing field \"NDims\"");
  auto ndims = parseInt(*ndimsText);
  if (!ndims || *ndims < 1 || *ndims > 4) return fail(fmt::format("bad dimension NDims = \"{}\"", String::excerpt(*ndimsText)));
  auto const n = static_cast<std::size_t>(*ndims);
  auto sizeText = get({"dimsize"});
  if (!sizeText) return fail("missing field \"DimSize\"");
  std::vector<std::int64_t> sizes;
  for (auto word : words(*sizeText)) {
    auto value = parseInt(word);
    if (!value || *value < 1) return fail(fmt::format("bad DimSize \"{}\"", String::excerpt(*sizeText)));
    sizes.push_back(*value);
  }
  // From here on sizes has exactly n entries, which the indexing by axis below relies on.
  if (sizes.size() != n) return fail(fmt::format("DimSize has {} entries for NDims {}", sizes.size(), n));
  auto typeText = get({"elementtype"});
  if (!typeText) return fail("missing field \"ElementType\"");
  auto type = parseElementType(*typeText);
  if (!type) return fail(fmt::format("unsupported pixel type \"{}\"", String::excerpt(*typeText)));
  auto dataFile = get({"elementdatafile"});
  if (!dataFile || dataFile->empty()) return fail("missing field \"ElementDataFile\"");
  // Comparing the optional with false refuses only a clear "False" or "0"; an unrecognised value
  // is nullopt, which doesn't equal false, and passes.
  if (auto binary = get({"binarydata"}); binary && parseBool(*binary) == false)
    return fail("ASCII pixel data is not supported");

  Header header;
  ImageLayout& layout = header.layout;
  layout.type = *type;
  layout.size = {1, 1, 1};
  // Axes of world coordinates (rows of TransformMatrix, entries of Offset) and the spatial axes among them.
  std::size_t const world = std::min<std::size_t>(n, 3);
  std::size_t spatial = world;
  // A stack of 2-D frames written for viewers: three spatial axes, the third of which holds the frames.
  if (auto axis = fields.find(lower(kFrameAxisField)); axis != fields.end() && n == 3 && parseInt(axis->second) == 2)
    spatial = 2;
  // DimSize "512 512 30" gives size 512 x 512 x 30 and one frame, but with the frame axis field
  // set to 2 it gives 512 x 512 x 1 and 30 frames. With NDims 4 the fourth size is the frame
  // count. A single axis still counts as a 2-D image, of height 1.
  for (std::size_t k = 0; k < spatial; ++k) layout.size[k] = sizes[k];
  layout.spatialDims = std::max<int>(2, static_cast<int>(spatial));
  if (n == 4 || spatial < world) {
    // The frame count is stored as an int, so a larger value has to be refused before the cast.
    if (sizes[n - 1] > std::numeric_limits<std::int32_t>::max()) return fail("frame count is too large");
    layout.frames = static_cast<int>(sizes[n - 1]);
  }
  if (auto channels = get({"elementnumberofchannels"})) {
    auto value = parseInt(*channels);
    if (!value || *value < 1 || *value > 4096) return fail(fmt::format("bad ElementNumberOfChannels \"{}\"", String::excerpt(*channels)));
    layout.channels = static_cast<int>(*value);
  }
  std::vector<double> spacing(n, 1.0);
  if (auto text = get({"elementspacing", "elementsize"})) {
    auto values = parseDoubles(*text);
    if (!values || values->size() != n) return fail(fmt::format("bad ElementSpacing \"{}\"", String::excerpt(*text)));
    spacing = *values;
  }
  Eigen::Matrix3d direction = Eigen::Matrix3d::Identity();
  bool haveMatrix = false;
  if (auto text = get({"transformmatrix", "rotation", "orientation"})) {
    auto values = parseDoubles(*text);
    if (!values || values->size() != n * n) return fail(fmt::format("bad TransformMatrix \"{}\"", String::excerpt(*text)));
    // Consecutive groups of NDims numbers are the directions of the axes.
    for (std::size_t k = 0; k < spatial; ++k)
      for (std::size_t r = 0; r < world; ++r) direction(static_cast<int>(r), static_cast<int>(k)) = (*values)[k * n + r];
    haveMatrix = true;
  }
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  bool haveOrigin = false;
  if (auto text = get({"offset", "position", "origin"})) {
    auto values = parseDoubles(*text);
    if (!values || values->size() != n) return fail(fmt::format("bad Offset \"{}\"", String::excerpt(*text)));
    for (std::size_t k = 0; k < world; ++k) origin[static_cast<int>(k)] = (*values)[k];
    haveOrigin = true;
  }
  // An axis vector may carry a scale, which moves into the spacing: a vector of length 2 with
  // spacing 0.5 gives a unit direction and spacing 1. A frame axis isn't checked here, so its
  // spacing may be anything.
  for (std::size_t k = 0; k < spatial; ++k) {
    int c = static_cast<int>(k);
    if (!direction.col(c).allFinite()) return fail(fmt::format("TransformMatrix axis {} is not finite", k));
    double length = direction.col(c).norm();
    // Written as !(length > 0) so that NaN fails too; the spacing test below does the same.
    if (!(length > 0) || !std::isfinite(length)) return fail(fmt::format("TransformMatrix axis {} is zero", k));
    if (!(spacing[k] > 0) || !std::isfinite(spacing[k])) return fail(fmt::format("spacing of axis {} is not positive", k));
    layout.spacing[c] = spacing[k] * length;
    layout.direction.col(c) = direction.col(c) / length;
  }
  // Only the first `spatial` columns come from the file, so the rest have to be completed before
  // the matrix can be tested as a whole.
  detail::completeDirection(layout.direction, static_cast<int>(spatial));
  if (!detail::orthonormaliseDirection(layout.direction)) return fail("the axes are not perpendicular (skewed images are not supported)");
  layout.origin = origin;
  // Either field is enough. Without both, the identity matrix and zero origin are just defaults,
  // and this flag lets users of the layout know it.
  layout.hasPlacement = haveMatrix || haveOrigin;
  std::string problem = checkLayout(layout);
  if (!problem.empty()) return fail(problem);

  if (auto text = get({"binarydatabyteordermsb", "elementbyteordermsb"})) {
    auto value = parseBool(*text);
    if (!value) return fail(fmt::format("bad BinaryDataByteOrderMSB \"{}\"", String::excerpt(*text)));
    header.bigEndian = *value;
  }
  if (auto text = get({"compresseddata"})) {
    auto value = parseBool(*text);
    if (!value) return fail(fmt::format("bad CompressedData \"{}\"", String::excerpt(*text)));
    header.compressed = *value;
  }
  if (auto text = get({"compresseddatasize"})) {
    auto value = parseInt(*text);
    if (!value || *value < 0) return fail(fmt::format("bad CompressedDataSize \"{}\"", String::excerpt(*text)));
    header.compressedSize = static_cast<std::uint64_t>(*value);
  }
  if (auto text = get({"headersize"})) {
    auto value = parseInt(*text);
    if (!value || *value < -1) return fail(fmt::format("bad HeaderSize \"{}\"", String::excerpt(*text)));
    header.headerSize = *value;
    // With -1 the start of the data is counted back from the end of the file using the
    // uncompressed size, which says nothing about compressed bytes. The check depends on
    // CompressedData having been parsed above.
    if (*value == -1 && header.compressed) return fail("HeaderSize -1 is not allowed with compressed data");
  }
  // LOCAL leaves dataFile empty, and readData takes the empty path as the sign that the pixels are
  // in the header file. Lists, numbered patterns with '%' and names of more than one word are
  // refused.
  if (lower(*dataFile) != "local") {
    if (lower(*dataFile).starts_with("list") || dataFile->find('%') != std::string::npos || words(*dataFile).size() > 1)
      return fail(fmt::format("multiple data files (\"{}\") are not supported", String::excerpt(*dataFile)));
    header.dataFile = resolveAgainst(path, *dataFile);
  }
  out = std::move(header);
  return IoResult::success();
}

// Reads line by line because a .mha file goes on with binary data after its last header line.
// `header` changes only on success.
IoResult readHeader(std::string const& path, Header& header) {
  InputFile file;
  if (!file.open(path)) return IoResult::failure(path, file.error());
  std::string text;
  std::string line;
  constexpr std::size_t kMaxHeader = 1 << 20;
  bool complete = false;
  while (file.readLine(line, kMaxHeader)) {
    text += line;
    text += '\n';
    // Bounds the memory used on a file that isn't a MetaImage and never reaches ElementDataFile.
    if (text.size() > kMaxHeader) return IoResult::failure(path, "header is too long");
    std::string_view l = trim(line);
    std::size_t eq = l.find('=');
    // Uses the same key rule as parseHeader (trimmed, any case), so both end the header at the
    // same line.
    if (eq != std::string_view::npos && lower(trim(l.substr(0, eq))) == "elementdatafile") {
      complete = true;
      break;
    }
  }
  if (text.empty()) return IoResult::failure(path, "file is empty");
  Header parsed;
  IoResult result = parseHeader(text, path, parsed);
  if (!result) return result;
  if (!complete) return IoResult::failure(path, "header ends without \"ElementDataFile\"");
  // The last line read was ElementDataFile, so the position is now the first byte after it, where
  // LOCAL pixels begin.
  parsed.dataOffset = file.position();
  header = std::move(parsed);
  return IoResult::success();
}

// Works out where the pixel bytes lie, how many there are and whether they need swapping, records
// that in a DataRegion and leaves the reading of frames to detail::readFrames. `header` must come
// from readHeader for LOCAL data, since parseHeader doesn't set dataOffset.
IoResult readData(Header const& header, std::string const& path, FrameTarget const& target) {
  InputFile dataFile;
  // Errors about the pixels name the file that holds them, which is the header file itself for
  // LOCAL data.
  std::string const& dataPath = header.dataFile.empty() ? path : header.dataFile;
  if (IoResult opened = detail::openPixelData(dataFile, path, header.dataFile, header.dataOffset); !opened) return opened;
  detail::DataRegion region;
  region.compressed = header.compressed;
  // One-byte elements have no byte order, so they are never swapped whatever the header says.
  region.swap = elementSize(header.layout.type) > 1 && header.bigEndian != detail::hostIsBigEndian();
  std::uint64_t total = header.layout.frameBytes() * static_cast<std::uint64_t>(header.layout.frames);
  std::uint64_t skip = 0;
  if (header.dataFile.empty() && header.headerSize > 0 &&
      static_cast<std::uint64_t>(header.headerSize) > dataFile.remaining()) {
    // The pixels of LOCAL data follow the header; a HeaderSize no part of the file can hold is corrupt.
    return IoResult::failure(path, fmt::format("bad HeaderSize {}: it exceeds the {} bytes after the header "
                                               "(ElementDataFile LOCAL)",
                                               header.headerSize, dataFile.remaining()));
  }
  // HeaderSize moves the start only in a separate data file; for LOCAL data skip stays 0. With -1
  // the pixels are the last `total` bytes: a file of 1000 bytes holding 900 bytes of pixels gives
  // a skip of 100. A file shorter than `total` gives 0, as the subtraction would wrap around.
  if (!header.dataFile.empty()) {
    if (header.headerSize == -1)
      skip = dataFile.size() >= total ? dataFile.size() - total : 0;
    else
      skip = static_cast<std::uint64_t>(header.headerSize);
  }
  if (header.compressed) {
    // Tested before the seek, so that position plus skip stays within the file. The skip is
    // applied here for compressed data, whereas raw data passes it on in region.skip.
    if (skip > dataFile.remaining()) return IoResult::failure(dataPath, "data is truncated: HeaderSize exceeds the file");
    if (!dataFile.seek(dataFile.position() + skip)) return IoResult::failure(dataPath, "cannot seek to the pixel data");
    // A size of 0 means the header gave none, so the stream is taken to run to the end of the
    // file. This has to follow the seek, because remaining() depends on the position.
    region.compressedBytes = header.compressedSize > 0 ? header.compressedSize : dataFile.remaining();
    if (region.compressedBytes > dataFile.remaining())
      return IoResult::failure(dataPath, fmt::format("data is truncated: CompressedDataSize {} exceeds the {} bytes present",
                                                     region.compressedBytes, dataFile.remaining()));
  } else {
    region.skip = skip;
  }
  return detail::readFrames(dataFile, region, header.layout, target, dataPath);
}

// Hands this format's two steps to the shared detail::readFile as callbacks.
IoResult read(std::string const& path, Header& header, FrameTarget const& target) {
  return detail::readFile(path, header, target, kCategory, readHeader, readData);
}

namespace {

// The number of axes written: a 4th for frames of volumes; frames of 2-D images become the third axis (spacing 1,
// along the images' normal), so that viewers see three spatial axes; a 2-D image placed outside the z = 0 plane
// keeps a third axis of size 1 so that its position in space survives.
bool framesOnThirdAxis(ImageLayout const& layout) { return layout.frames > 1 && layout.spatialDims == 2; }

// The order of the tests matters: frames of 2-D images are caught first, so the 4 is returned only
// for several frames of volumes. A single 2-D image with its origin at z = 12.5 gets 3, since two
// axes couldn't hold that value.
int writtenDims(ImageLayout const& layout) {
  if (framesOnThirdAxis(layout)) return 3;
  if (layout.frames > 1) return 4;
  if (layout.spatialDims == 3) return 3;
  // A one-slice image of a slice thickness other than 1 keeps it on a third axis of size 1.
  bool planar = layout.direction(2, 0) == 0 && layout.direction(2, 1) == 0 && layout.origin[2] == 0 &&
                layout.direction(0, 2) == 0 && layout.direction(1, 2) == 0 && layout.spacing[2] == 1.0;
  return planar ? 2 : 3;
}

std::string numbers(std::vector<double> const& values) {
  std::string out;
  for (double v : values) {
    if (!out.empty()) out += ' ';
    out += formatDouble(v);
  }
  return out;
}

}  // namespace

// Writes the header for pixels stored in the host's byte order. For compressed data the caller
// must already know compressedSize, as it goes into the text.
std::string headerText(ImageLayout const& layout, WriteOptions const& options, std::string const& dataFile,
                       std::uint64_t compressedSize) {
  int n = writtenDims(layout);
  int spatial = std::min(n, 3);
  std::vector<double> matrix, offset, spacing;
  std::string sizes;
  // The outer loop runs over axes and the inner one over their components, giving the consecutive
  // groups parseHeader expects. A fourth axis has no entry in the 3-D layout, so its row and
  // column come from the identity, its offset is 0 and its spacing 1.
  for (int k = 0; k < n; ++k) {
    for (int r = 0; r < n; ++r)
      matrix.push_back(k < 3 && r < 3 ? layout.direction(r, k) : (k == r ? 1.0 : 0.0));
    // On the frame axis the size is the frame count: 30 frames of 512 x 512 are written as DimSize
    // "512 512 30".
    bool const frameAxis = k == 3 || (k == 2 && framesOnThirdAxis(layout));
    offset.push_back(k < 3 ? layout.origin[k] : 0.0);
    spacing.push_back(frameAxis ? 1.0 : layout.spacing[k]);
    if (!sizes.empty()) sizes += ' ';
    sizes += std::to_string(frameAxis ? layout.frames : layout.size[k]);
  }
  if (spatial == 2) {
    // A planar 2-D image: the in-plane 2x2 block.
    matrix = {layout.direction(0, 0), layout.direction(1, 0), layout.direction(0, 1), layout.direction(1, 1)};
  }
  std::string text;
  text += "ObjectType = Image\n";
  text += fmt::format("NDims = {}\n", n);
  text += "BinaryData = True\n";
  text += fmt::format("BinaryDataByteOrderMSB = {}\n", detail::hostIsBigEndian() ? "True" : "False");
  text += fmt::format("CompressedData = {}\n", options.compressed ? "True" : "False");
  if (options.compressed) text += fmt::format("CompressedDataSize = {}\n", compressedSize);
  text += "TransformMatrix = " + numbers(matrix) + "\n";
  text += "Offset = " + numbers(offset) + "\n";
  text += "CenterOfRotation = " + numbers(std::vector<double>(n, 0.0)) + "\n";
  text += "ElementSpacing = " + numbers(spacing) + "\n";
  text += "DimSize = " + sizes + "\n";
  if (layout.channels > 1) text += fmt::format("ElementNumberOfChannels = {}\n", layout.channels);
  text += fmt::format("ElementType = {}\n", elementTypeText(layout.type));
  // Without this line parseHeader would take the third axis for slices and return a volume of one
  // frame.
  if (framesOnThirdAxis(layout)) text += fmt::format("{} = 2\n", kFrameAxisField);
  // Has to stay last: parsing stops at this line, and in a .mha file the pixels start right after
  // its line end.
  text += "ElementDataFile = " + dataFile + "\n";
  return text;
}

// Only the extension decides the form: .mha in any case gets its data inline, and other names get
// a header with a .raw file beside it. Frames are requested in order from 0, and a null frame ends
// the write before any commit.
IoResult write(std::string const& path, ImageLayout const& layout, FrameSource const& source,
               WriteOptions const& options) {
  auto fail = [&path](std::string const& what) {
    IoResult r = IoResult::failure(path, what);
    Log::error(kCategory, "{}", r.message);
    return r;
  };
  // The layout is checked before a file is opened, so a bad one touches nothing on disk.
  std::string problem = checkLayout(layout);
  if (!problem.empty()) return fail("cannot write image: " + problem);
  std::size_t bytes = layout.frameBytes();
  bool inlineData = lower(std::filesystem::path(path).extension().string()) == ".mha";
  if (inlineData) {
    AtomicFileWriter out(path);
    if (!out.open()) return fail(out.error());
    if (options.compressed) {
      // The header comes first in the file and states the compressed size, so the whole compressed
      // stream is built in memory before a byte is written. All frames go through one deflater and
      // form a single zlib stream.
      std::vector<std::uint8_t> compressed;
      DeflateWriter deflater(
          [&compressed](void const* data, std::size_t n) {
            auto const* p = static_cast<std::uint8_t const*>(data);
            compressed.insert(compressed.end(), p, p + n);
            return true;
          },
          DeflateWriter::Format::Zlib);
      for (int f = 0; f < layout.frames; ++f) {
        void const* data = source(f);
        if (!data) return fail(fmt::format("frame {} has no pixel data", f));
        if (!deflater.write(data, bytes)) return fail(deflater.error());
      }
      // The size is final only after finish(), so the header text can't be made earlier.
      if (!deflater.finish()) return fail(deflater.error());
      if (!out.write(headerText(layout, options, "LOCAL", compressed.size())) ||
          !out.write(compressed.data(), compressed.size()))
        return fail(out.error());
    } else {
      // The raw size follows from the layout, so frames can be written one at a time without being
      // gathered in memory.
      if (!out.write(headerText(layout, options, "LOCAL"))) return fail(out.error());
      for (int f = 0; f < layout.frames; ++f) {
        void const* data = source(f);
        if (!data) return fail(fmt::format("frame {} has no pixel data", f));
        if (!out.write(data, bytes)) return fail(out.error());
      }
    }
    if (!out.commit()) return fail(out.error());
    return IoResult::success();
  }
  if (options.compressed) return fail("compressed data is written only to .mha files");
  std::filesystem::path header(path);
  // "scan.mhd" gets "scan.raw" in the same folder. The header stores the bare name, which readers
  // resolve against the header's folder, so the pair can be moved together.
  std::string dataName = header.stem().string() + ".raw";
  AtomicFileWriter data((header.parent_path() / dataName).string());
  AtomicFileWriter out(path);
  if (!data.open()) return fail(data.error());
  if (!out.open()) return fail(out.error());
  for (int f = 0; f < layout.frames; ++f) {
    void const* pixels = source(f);
    if (!pixels) return fail(fmt::format("frame {} has no pixel data", f));
    if (!data.write(pixels, bytes)) return fail(dataName + ": " + data.error());
  }
  if (!out.write(headerText(layout, options, dataName))) return fail(out.error());
  // The data is committed before the header, so that a newly committed header doesn't name pixels
  // that failed to commit.
  if (!data.commit()) return fail(dataName + ": " + data.error());
  if (!out.commit()) return fail(out.error());
  return IoResult::success();
}

}  // namespace Tessarin::IO::MetaImage
