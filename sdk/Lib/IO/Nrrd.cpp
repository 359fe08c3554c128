/*
 * Translates NRRD images to and from the library's ImageLayout. On reading, readHeader collects
 * the text up to the blank line, parseHeader gathers the fields in whatever order they come and
 * then sorts the axes into channels, space and frames, and readData uses the resulting Header to
 * locate the pixel bytes for the shared frame reader. On writing, headerText describes the layout
 * and writeData streams the caller's frames, into one file or into a data file beside the header.
 * Output is committed last, so an earlier failure returns before the commit. One private key lets
 * stacks of 2-D images survive the round trip.
 */
#include "Lib/IO/Nrrd.h"

#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/IO/Compression.h"
#include "Lib/IO/InputFile.h"
#include "Lib/IO/detail/DataReading.h"
#include "Lib/IO/detail/TextParsing.h"

#include "Core/Log.h"
#include "Core/String.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

namespace Tessarin::IO::Nrrd {

namespace {

using detail::lower;
using detail::parseDouble;
using detail::parseInt;
using detail::trim;
using detail::words;

constexpr char const* kCategory = "IO.Nrrd";
// Our key naming the axis (0-based, of all axes) that holds the frames of a stack of 2-D images.
constexpr char const* kFrameAxisKey = "Tessarin_FrameAxis";
// Largest "dimension" that parseHeader accepts. It also keeps axis numbers small enough for the
// casts between int and size_t there.
constexpr int kMaxAxes = 16;

// Trims and lower-cases before comparing, so "Unsigned Short" and "uint16" both give UInt16. Any
// spelling not listed, 64-bit integers among them, gives nullopt, and parseHeader then refuses the
// file.
std::optional<ElementType> parseType(std::string_view text) {
  std::string t = lower(trim(text));
  if (t == "signed char" || t == "int8" || t == "int8_t") return ElementType::Int8;
  if (t == "uchar" || t == "unsigned char" || t == "uint8" || t == "uint8_t") return ElementType::UInt8;
  if (t == "short" || t == "short int" || t == "signed short" || t == "signed short int" || t == "int16" ||
      t == "int16_t")
    return ElementType::Int16;
  if (t == "ushort" || t == "unsigned short" || t == "unsigned short int" || t == "uint16" || t == "uint16_t")
    return ElementType::UInt16;
  if (t == "int" || t == "signed int" || t == "int32" || t == "int32_t") return ElementType::Int32;
  if (t == "uint" || t == "unsigned int" || t == "uint32" || t == "uint32_t") return ElementType::UInt32;
  if (t == "float") return ElementType::Float;
  if (t == "double") return ElementType::Double;
  return std::nullopt;
}

// One entry of "space directions": a vector in parentheses or "none".
std::optional<std::vector<std::optional<std::vector<double>>>> parseVectors(std::string_view text) {
  // The two levels of optional differ: an empty outer one means malformed text, an empty entry
  // means "none". For "none (1,0,0) (0,2,0)" the result has three entries, the first of them
  // empty. Blank text gives an empty list, not a failure.
  std::vector<std::optional<std::vector<double>>> out;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    if (text[i] == '(') {
      // Everything up to the closing parenthesis belongs to one vector, so blanks inside it do not
      // split the entry.
      std::size_t close = text.find(')', i);
      if (close == std::string_view::npos) return std::nullopt;
      std::vector<double> v;
      std::string_view inner = text.substr(i + 1, close - i - 1);
      std::size_t start = 0;
      // The comparison includes the end on purpose: after a trailing comma, as in "1,", start
      // equals the size and an empty piece still goes to parseDouble instead of being dropped
      // unnoticed.
      while (start <= inner.size()) {
        std::size_t comma = inner.find(',', start);
        std::string_view piece = inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start);
        auto value = parseDouble(piece);
        if (!value) return std::nullopt;
        v.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      out.emplace_back(std::move(v));
      i = close + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
      // Outside parentheses only the word "none" is accepted, in any letter case.
      if (lower(text.substr(i, end - i)) != "none") return std::nullopt;
      out.emplace_back(std::nullopt);
      i = end;
    }
  }
  return out;
}

// Decides by exclusion: a kind that is not listed here counts as a range kind, so "vector", "list"
// and "rgb-color" all do. Kinds must be lower case, as parseHeader stores them. "time" is not a
// range kind here, and parseHeader excludes it from the spatial axes itself.
bool isRangeKind(std::string const& kind) {
  return !(kind.empty() || kind == "domain" || kind == "space" || kind == "time" || kind == "???" || kind == "none");
}

struct Space {
  int dimension = 0;
  Eigen::Vector3d toLps = Eigen::Vector3d::Ones();  // sign per world axis
  // False for a space that is recognised but cannot be represented, so that parseHeader can report
  // it differently from an unknown name.
  bool supported = true;
};

// Returns nullopt for an unknown name. The generic spaces are treated like LPS: their coordinates
// are taken over without a change of sign.
std::optional<Space> parseSpace(std::string_view text) {
  std::string s = lower(trim(text));
  Space space;
  space.dimension = 3;
  if (s == "left-posterior-superior" || s == "lps" || s == "scanner-xyz" || s == "3d-right-handed" ||
      s == "3d-left-handed")
    return space;
  if (s == "right-anterior-superior" || s == "ras") {
    // RAS and LPS point in opposite directions on the first two axes: the point (10, 20, 5)
    // becomes (-10, -20, 5).
    space.toLps = {-1, -1, 1};
    return space;
  }
  if (s == "left-anterior-superior" || s == "las") {
    // LAS differs from LPS on the second axis alone: (10, 20, 5) becomes (10, -20, 5).
    space.toLps = {1, -1, 1};
    return space;
  }
  if (s == "right-anterior-superior-time" || s == "left-posterior-superior-time" ||
      s == "left-anterior-superior-time" || s == "rast" || s == "lpst" || s == "last" || s == "scanner-xyz-time" ||
      s == "3d-right-handed-time" || s == "3d-left-handed-time") {
    // With time the vectors have four components, while the layout's direction and origin have
    // three.
    space.dimension = 4;
    space.supported = false;
    return space;
  }
  return std::nullopt;
}

}  // namespace

// Works in two stages: the loop stores and checks each field alone, and whatever compares fields
// with each other waits until all are known, because their order is free. `out` is assigned at the
// very end, so a failed parse leaves the caller's header as it was.
IoResult parseHeader(std::string_view text, std::string const& path, Header& out) {
  auto fail = [&path](std::string const& what) { return IoResult::failure(path, what); };
  Header header;
  std::vector<std::string_view> lines;
  {
    // The lines are views into `text`, not copies. A trailing carriage return is cut off, so files
    // with Windows line ends parse the same way.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline still counts; start then moves past the end and the loop
      // stops.
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      start = end + 1;
    }
  }
  // The magic must be exactly eight characters with a last digit from 1 to 5: "NRRD0004" passes,
  // "NRRD0006" and "NRRD00041" do not.
  if (lines.empty() || lines[0].size() != 8 || lines[0].substr(0, 7) != "NRRD000" || lines[0][7] < '1' ||
      lines[0][7] > '5')
    return fail("not a NRRD file (missing \"NRRD000X\" magic)");

  std::optional<ElementType> type;
  std::optional<std::int64_t> dimension;
  std::vector<std::int64_t> sizes;
  // Empty means that the field is absent, which is not the same as a field whose entries are all
  // "none". The axis roles and hasPlacement depend on the difference.
  std::optional<std::vector<std::optional<std::vector<double>>>> directions;
  std::optional<std::vector<double>> origin;
  std::vector<double> spacings;
  std::vector<std::string> kinds;
  std::optional<Space> space;
  std::optional<std::int64_t> spaceDimension;
  // Header has defaults for encoding and byte order, so its values cannot show whether the field
  // was present. These two flags do.
  bool haveEncoding = false;
  bool haveEndian = false;

  for (std::size_t n = 1; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    // A blank line ends the header. Getting past this test also means that the line has a
    // character, which line.front() below relies on.
    if (trim(line).empty()) break;
    if (line.front() == '#') continue;
    std::size_t kv = line.find(":=");
    std::size_t colon = line.find(": ");
    // The separator that comes first decides: "note:=a: b" is the key "note" with the value "a:
    // b", while "content: x:=y" is an ordinary field.
    if (kv != std::string_view::npos && (colon == std::string_view::npos || kv < colon)) {
      // Key and value are kept untrimmed. If a key is repeated, the last value stays.
      header.keyValues[std::string(line.substr(0, kv))] = std::string(line.substr(kv + 2));
      continue;
    }
    // n counts from 0, the line number in the message from 1.
    if (colon == std::string_view::npos) return fail(fmt::format("malformed header line {}: \"{}\"", n + 1, String::excerpt(line)));
    std::string field = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 2));
    if (field == "type") {
      type = parseType(value);
      if (!type) return fail(fmt::format("unsupported pixel type \"{}\"", String::excerpt(value)));
    } else if (field == "dimension") {
      dimension = parseInt(value);
      if (!dimension || *dimension < 1 || *dimension > kMaxAxes) return fail(fmt::format("bad dimension \"{}\"", String::excerpt(value)));
    } else if (field == "sizes") {
      for (auto word : words(value)) {
        auto size = parseInt(word);
        if (!size || *size < 1) return fail(fmt::format("bad sizes \"{}\"", String::excerpt(value)));
        sizes.push_back(*size);
      }
    } else if (field == "encoding") {
      std::string e = lower(value);
      if (e == "raw")
        header.encoding = Encoding::Raw;
      else if (e == "gzip" || e == "gz")
        header.encoding = Encoding::Gzip;
      else
        return fail(fmt::format("unsupported encoding \"{}\"", String::excerpt(value)));
      haveEncoding = true;
    } else if (field == "endian") {
      std::string e = lower(value);
      if (e != "little" && e != "big") return fail(fmt::format("bad endian \"{}\"", String::excerpt(value)));
      header.bigEndian = e == "big";
      haveEndian = true;
    } else if (field == "space") {
      space = parseSpace(value);
      if (!space) return fail(fmt::format("unknown space \"{}\"", String::excerpt(value)));
      if (!space->supported) return fail(fmt::format("unsupported space \"{}\"", String::excerpt(value)));
    } else if (field == "space dimension") {
      spaceDimension = parseInt(value);
      if (!spaceDimension || *spaceDimension < 1 || *spaceDimension > 3)
        return fail(fmt::format("unsupported space dimension \"{}\"", String::excerpt(value)));
    } else if (field == "space directions") {
      directions = parseVectors(value);
      if (!directions) return fail(fmt::format("bad space directions \"{}\"", String::excerpt(value)));
    } else if (field == "space origin") {
      auto vectors = parseVectors(value);
      // The origin uses the same syntax as one direction, so the same parser serves. It must be
      // exactly one vector, and "none" is refused.
      if (!vectors || vectors->size() != 1 || !(*vectors)[0]) return fail(fmt::format("bad space origin \"{}\"", String::excerpt(value)));
      origin = *(*vectors)[0];
    } else if (field == "spacings") {
      auto values = detail::parseDoubles(value);
      if (!values) return fail(fmt::format("bad spacings \"{}\"", String::excerpt(value)));
      spacings = *values;
    } else if (field == "kinds") {
      // Lower case is what isRangeKind and the comparisons with "time" below expect.
      for (auto word : words(value)) kinds.push_back(lower(word));
    } else if (field == "data file" || field == "datafile") {
      std::string name(value);
      if (name.empty()) return fail("empty data file name");
      // "LIST" and a pattern followed by numbers both describe several files. Since the second
      // form is recognised by its word count, a single file name containing a blank is refused as
      // well.
      if (lower(name).starts_with("list") || words(name).size() > 1)
        return fail(fmt::format("multiple data files (\"{}\") are not supported", String::excerpt(name)));
      header.dataFile = resolveAgainst(path, name);
    } else if (field == "line skip" || field == "lineskip") {
      auto skip = parseInt(value);
      if (!skip || *skip < 0) return fail(fmt::format("bad line skip \"{}\"", String::excerpt(value)));
      header.lineSkip = *skip;
    } else if (field == "byte skip" || field == "byteskip") {
      auto skip = parseInt(value);
      // -1 is a special value: the pixels are the last bytes of the file, and readData works out
      // the skip from the end. Anything lower is an error.
      if (!skip || *skip < -1) return fail(fmt::format("bad byte skip \"{}\"", String::excerpt(value)));
      header.byteSkip = *skip;
    } else if (field == "block size" || field == "blocksize") {
      return fail("block pixel type is not supported");
    }
    // content, centers, units, labels, thicknesses, measurement frame, ... carry nothing we keep.
  }

  if (!type) return fail("missing field \"type\"");
  if (!dimension) return fail("missing field \"dimension\"");
  if (!haveEncoding) return fail("missing field \"encoding\"");
  auto const axes = static_cast<std::size_t>(*dimension);
  // After these four checks each per-axis list is either empty or has one entry per axis, so the
  // code below can index it by axis number.
  if (sizes.size() != axes) return fail(fmt::format("\"sizes\" has {} entries for dimension {}", sizes.size(), axes));
  if (!kinds.empty() && kinds.size() != axes) return fail("\"kinds\" does not match the dimension");
  if (!spacings.empty() && spacings.size() != axes) return fail("\"spacings\" does not match the dimension");
  if (directions && directions->size() != axes) return fail("\"space directions\" does not match the dimension");
  // A named space decides the vector length, then "space dimension"; 0 stands for neither being
  // given.
  int spaceDim = space ? space->dimension : static_cast<int>(spaceDimension.value_or(0));
  if (space && spaceDimension && *spaceDimension != space->dimension)
    return fail("\"space dimension\" contradicts \"space\"");
  if ((directions || origin) && spaceDim == 0) {
    // Vectors without a declared space: take the length of the first vector.
    if (origin) spaceDim = static_cast<int>(origin->size());
    else
      for (auto const& d : *directions)
        if (d) {
          spaceDim = static_cast<int>(d->size());
          break;
        }
    // Catches directions that are all "none", which leave the length at 0, and vectors with more
    // than three components, which would not fit the Vector3d filled below.
    if (spaceDim < 1 || spaceDim > 3) return fail("unsupported space dimension");
  }
  // The loops below read spaceDim components from each vector, so a shorter one would be read past
  // its end.
  if (origin && static_cast<int>(origin->size()) != spaceDim) return fail("\"space origin\" has the wrong length");
  if (directions)
    for (auto const& d : *directions)
      if (d && static_cast<int>(d->size()) != spaceDim) return fail("a space direction has the wrong length");
  // Elements of one byte have no byte order. For larger ones the default of bigEndian, false,
  // stays in force.
  if (elementSize(*type) > 1 && !haveEndian)
    Log::warn(kCategory, "{}: no \"endian\" field; reading little endian", path);

  // Which axes are spatial.
  std::vector<bool> spatial(axes, true);
  bool informed = false;
  if (directions) {
    // Directions take precedence over kinds: an axis with a vector is spatial whatever its kind
    // says.
    for (std::size_t a = 0; a < axes; ++a) spatial[a] = (*directions)[a].has_value();
    informed = true;
  } else if (!kinds.empty()) {
    // For example, the kinds "rgb-color domain domain" mark axis 0 as not spatial and the other
    // two as spatial.
    for (std::size_t a = 0; a < axes; ++a) spatial[a] = !isRangeKind(kinds[a]) && kinds[a] != "time";
    informed = std::any_of(kinds.begin(), kinds.end(), [](auto const& k) { return k != "???" && k != "none"; });
  }
  int channelAxis = -1;
  int frameAxis = -1;
  // Channels can only be the first axis, and only if another axis follows. A leading "time" axis
  // is not taken for channels and fails in the loop below unless it is also the last axis.
  if (axes >= 2 && !spatial[0] && (kinds.empty() || kinds[0] != "time")) channelAxis = 0;
  // Frames can only be the last axis, and not the one already used for channels. Sizes "3 256 256
  // 10" with directions on the middle axes alone give 3 channels and 10 frames.
  if (static_cast<int>(axes) - 1 > channelAxis && !spatial[axes - 1]) frameAxis = static_cast<int>(axes) - 1;
  std::vector<int> spatialAxes;
  for (std::size_t a = 0; a < axes; ++a)
    if (static_cast<int>(a) != channelAxis && static_cast<int>(a) != frameAxis) {
      if (!spatial[a]) return fail(fmt::format("unsupported axis layout: axis {} is neither spatial, channels nor frames", a));
      spatialAxes.push_back(static_cast<int>(a));
    }
  // A stack of 2-D frames written for viewers: three spatial axes, the one our key names holds the frames.
  if (auto it = header.keyValues.find(kFrameAxisKey); it != header.keyValues.end()) {
    // The key is checked even where the next step does not use it, so a corrupt value is reported
    // instead of ignored.
    auto const named = parseInt(it->second);
    if (!named || *named < 0 || *named >= static_cast<long long>(axes))
      return fail(fmt::format("bad {} \"{}\": the data have axes 0 to {}", kFrameAxisKey,
                              String::excerpt(it->second), axes - 1));
  }
  // Takes effect only if no frame axis was found and the key names the last of three spatial axes.
  // With the key at 2, sizes "256 256 20" become 20 frames of a 256 x 256 image. In other cases
  // the axes stay as they are.
  if (auto it = header.keyValues.find(kFrameAxisKey); it != header.keyValues.end() && frameAxis < 0 &&
                                                      spatialAxes.size() == 3 &&
                                                      parseInt(it->second) == spatialAxes.back()) {
    frameAxis = spatialAxes.back();
    spatialAxes.pop_back();
  }
  // Without directions or telling kinds all four axes were marked spatial, so the last is taken
  // for frames: sizes "64 64 30 12" are read as 12 volumes of 64 x 64 x 30.
  if (!informed && spatialAxes.size() == 4 && frameAxis < 0) {
    frameAxis = spatialAxes.back();
    spatialAxes.pop_back();
  }
  if (spatialAxes.empty() || spatialAxes.size() > 3)
    return fail(fmt::format("unsupported axis layout: {} spatial axes", spatialAxes.size()));

  ImageLayout& layout = header.layout;
  layout.type = *type;
  layout.size = {1, 1, 1};
  // A file with a single spatial axis becomes a 2-D image of height 1, because the sizes start at
  // 1.
  layout.spatialDims = std::max<int>(2, static_cast<int>(spatialAxes.size()));
  layout.channels = 1;
  layout.frames = 1;
  if (channelAxis >= 0) {
    // The limit is tested on the 64-bit value, before it is narrowed to int; the frame count below
    // is handled the same way.
    if (sizes[channelAxis] > 4096) return fail(fmt::format("unsupported channel count {}", sizes[channelAxis]));
    layout.channels = static_cast<int>(sizes[channelAxis]);
  }
  if (frameAxis >= 0) {
    if (sizes[frameAxis] > std::numeric_limits<std::int32_t>::max()) return fail("frame count is too large");
    layout.frames = static_cast<int>(sizes[frameAxis]);
  }
  // Vectors without a named space are taken to be LPS already.
  Eigen::Vector3d sign = space ? space->toLps : Eigen::Vector3d::Ones();
  for (std::size_t k = 0; k < spatialAxes.size(); ++k) {
    int a = spatialAxes[k];
    // k numbers the axes of the layout, a those of the file. With a leading channel axis a is k +
    // 1.
    layout.size[k] = sizes[a];
    if (directions) {
      Eigen::Vector3d v = Eigen::Vector3d::Zero();
      // An axis is spatial here only if it has a vector, so the inner optional is filled.
      // Components beyond spaceDim stay 0, which puts a 2-D space in the plane z = 0.
      for (int c = 0; c < spaceDim; ++c) v[c] = (*(*directions)[a])[c];
      v = v.cwiseProduct(sign);
      double length = v.norm();
      // Written as a negation so that NaN, which fails every comparison, is refused too.
      if (!(length > 0) || !std::isfinite(length))
        return fail(fmt::format("space direction of axis {} is zero or not finite", a));
      // The length of the vector is the spacing and the rest the direction: (0, 0, 2.5) gives
      // spacing 2.5 and direction (0, 0, 1).
      layout.spacing[k] = length;
      layout.direction.col(k) = v / length;
    } else {
      // Without directions the axes run along the world axes in order. If "spacings" is missing
      // too, the spacing keeps the value ImageLayout starts with.
      layout.direction.col(k) = Eigen::Vector3d::Unit(static_cast<int>(k));
      // NaN is the format's "no spacing", for an axis that is not one of space (channels, time); a spatial
      // axis without one would be measured in made-up units. An infinite one is a fault like any out of range.
      if (!spacings.empty()) {
        if (std::isnan(spacings[a]))
          return fail(fmt::format("\"spacings\" gives spatial axis {} no spacing (nan)", a));
        if (!std::isfinite(spacings[a])) return fail(fmt::format("spacing of axis {} is not finite", a));
        if (spacings[a] <= 0) return fail(fmt::format("spacing of axis {} is not positive", a));
        layout.spacing[k] = spacings[a];
      }
    }
  }
  // Only the columns of the spatial axes were set above, and the count passes that on. This has to
  // come before the next check, which looks at the whole matrix.
  detail::completeDirection(layout.direction, static_cast<int>(spatialAxes.size()));
  if (!detail::orthonormaliseDirection(layout.direction)) return fail("the axes are not perpendicular (skewed images are not supported)");
  if (origin) {
    // The origin needs the same change of sign as the directions, or the image would be displaced:
    // the RAS origin (-90, -126, -72) becomes (90, 126, -72).
    for (int c = 0; c < spaceDim; ++c) layout.origin[c] = (*origin)[c] * sign[c];
  }
  // Spacings alone give the size of a pixel but no position in space, so they do not count as
  // placement.
  layout.hasPlacement = directions.has_value() || origin.has_value();
  std::string problem = checkLayout(layout);
  if (!problem.empty()) return fail(problem);
  // Tested here because "encoding" may come after "byte skip" in the file. The end of compressed
  // data says nothing about where the pixels start.
  if (header.byteSkip == -1 && header.encoding != Encoding::Raw)
    return fail("byte skip -1 is only allowed with raw encoding");
  out = std::move(header);
  return IoResult::success();
}

// Like parseHeader, this changes `header` only on success.
IoResult readHeader(std::string const& path, Header& header) {
  InputFile file;
  if (!file.open(path)) return IoResult::failure(path, file.error());
  std::string text;
  std::string line;
  bool first = true;
  // Header lines end at the first empty line or at the end of a detached header.
  constexpr std::size_t kMaxHeader = 16 << 20;
  while (file.readLine(line)) {
    // Testing the first line at once avoids gathering megabytes of an unrelated file before
    // parseHeader would refuse it.
    if (first && line.substr(0, 4) != "NRRD") return IoResult::failure(path, "not a NRRD file (missing \"NRRD000X\" magic)");
    first = false;
    if (line.empty()) break;
    text += line;
    text += '\n';
    // The limit is 16 MiB (16 << 20). It stops a file without a blank line from being collected
    // whole.
    if (text.size() > kMaxHeader) return IoResult::failure(path, "header is too long");
  }
  if (first) return IoResult::failure(path, "file is empty");
  Header parsed;
  IoResult result = parseHeader(text, path, parsed);
  if (!result) return result;
  // The loop has just consumed the blank line, so the position is the first byte of attached data.
  // parseHeader sees only text and cannot know it.
  parsed.dataOffset = file.position();
  header = std::move(parsed);
  return IoResult::success();
}

// Expects a header that readHeader filled for the same path, since parseHeader alone leaves
// dataOffset at 0.
IoResult readData(Header const& header, std::string const& path, FrameTarget const& target) {
  InputFile dataFile;
  std::string const& dataPath = header.dataFile.empty() ? path : header.dataFile;
  if (IoResult opened = detail::openPixelData(dataFile, path, header.dataFile, header.dataOffset); !opened) return opened;
  std::string line;
  // Lines are skipped before remaining() is asked below, so the byte counts start behind them. The
  // length limit is lifted because a "line" in binary data can be arbitrarily long.
  for (std::int64_t i = 0; i < header.lineSkip; ++i)
    if (!dataFile.readLine(line, std::numeric_limits<std::size_t>::max()))
      return IoResult::failure(dataPath, "data is truncated: fewer lines than \"line skip\"");

  detail::DataRegion region;
  region.compressed = header.encoding == Encoding::Gzip;
  region.compressedBytes = dataFile.remaining();
  // Bytes are swapped only if the elements have more than one byte and the file's order differs
  // from the host's.
  region.swap = elementSize(header.layout.type) > 1 && header.bigEndian != detail::hostIsBigEndian();
  std::uint64_t total = header.layout.frameBytes() * static_cast<std::uint64_t>(header.layout.frames);
  if (header.byteSkip == -1) {
    if (total > dataFile.remaining())
      return IoResult::failure(dataPath, fmt::format("data is truncated: {} bytes of pixel data expected, {} present",
                                                     total, dataFile.remaining()));
    // The pixels are the last `total` bytes: with 1000 bytes remaining and 600 expected, 400 are
    // skipped. The check above keeps the unsigned subtraction from wrapping.
    region.skip = dataFile.remaining() - total;
  } else {
    region.skip = static_cast<std::uint64_t>(header.byteSkip);
  }
  return detail::readFrames(dataFile, region, header.layout, target, dataPath);
}

IoResult read(std::string const& path, Header& header, FrameTarget const& target) {
  return detail::readFile(path, header, target, kCategory, readHeader, readData);
}

// Lists the axes as channels, then space, then frames, the order parseHeader looks for. Twenty 2-D
// frames of 256 x 256 with 3 channels give dimension 4, sizes "3 256 256 20" and the frame axis
// key 3. The blank line that ends an attached header is left to write.
std::string headerText(ImageLayout const& layout, WriteOptions const& options, std::string const& dataFile) {
  using detail::formatDouble;
  bool channels = layout.channels > 1;
  // Viewers want as many spatial axes as the space has: the frames of 2-D images (or a single 2-D image) become
  // a third spatial axis along the images' normal with spacing 1 (a single image: its own slice spacing);
  // frames of volumes stay a list axis.
  bool const planar = layout.spatialDims == 2;
  bool frames = layout.frames > 1 && !planar;
  int spatial = layout.spatialDims;
  // Three spatial axes are present in either case, since a 2-D image gets its normal as the third.
  // A series of volumes with channels reaches 5.
  int dimension = 3 + (channels ? 1 : 0) + (frames ? 1 : 0);
  std::string sizes, directions, kinds;
  // sizes, directions and kinds must grow together, one entry per axis, or the file could not be
  // read back.
  auto append = [](std::string& s, std::string const& piece) {
    if (!s.empty()) s += ' ';
    s += piece;
  };
  if (channels) {
    append(sizes, std::to_string(layout.channels));
    // "none" is what tells parseHeader that an axis is not spatial; in first place it means
    // channels, in last place frames.
    append(directions, "none");
    append(kinds, "vector");
  }
  for (int k = 0; k < spatial; ++k) {
    append(sizes, std::to_string(layout.size[k]));
    // The spacing is stored as the length of the vector, from which parseHeader recovers it.
    Eigen::Vector3d v = layout.direction.col(k) * layout.spacing[k];
    append(directions, "(" + formatDouble(v[0]) + "," + formatDouble(v[1]) + "," + formatDouble(v[2]) + ")");
    append(kinds, "domain");
  }
  if (planar) {
    append(sizes, std::to_string(layout.frames));
    // A single image is a one-slice volume as much as a 2-D frame: it keeps the thickness it has.
    double const thickness =
        layout.frames == 1 && layout.spacing[2] > 0 && std::isfinite(layout.spacing[2]) ? layout.spacing[2] : 1.0;
    Eigen::Vector3d v = layout.direction.col(2) * thickness;
    append(directions, "(" + formatDouble(v[0]) + "," + formatDouble(v[1]) + "," + formatDouble(v[2]) + ")");
    append(kinds, "domain");
  }
  if (frames) {
    append(sizes, std::to_string(layout.frames));
    append(directions, "none");
    append(kinds, "list");
  }
  std::string text = "NRRD0004\n";
  text += fmt::format("type: {}\n", elementTypeName(layout.type));
  text += fmt::format("dimension: {}\n", dimension);
  text += "space: left-posterior-superior\n";
  text += "sizes: " + sizes + "\n";
  text += "space directions: " + directions + "\n";
  text += "kinds: " + kinds + "\n";
  // The pixels are written as they lie in memory, so the header has to name the byte order of this
  // host.
  if (elementSize(layout.type) > 1) text += detail::hostIsBigEndian() ? "endian: big\n" : "endian: little\n";
  text += options.encoding == Encoding::Gzip ? "encoding: gzip\n" : "encoding: raw\n";
  text += "space origin: (" + formatDouble(layout.origin[0]) + "," + formatDouble(layout.origin[1]) + "," +
          formatDouble(layout.origin[2]) + ")\n";
  // Without the key a stack would be read back as a volume. The index is 2, or 3 behind a channel
  // axis. A single 2-D image gets no key and so comes back as a volume of one slice.
  if (planar && layout.frames > 1) text += fmt::format("{}:={}\n", kFrameAxisKey, (channels ? 1 : 0) + 2);
  for (auto const& [key, value] : options.keyValues) text += key + ":=" + value + "\n";
  if (!dataFile.empty()) text += "data file: " + dataFile + "\n";
  return text;
}

namespace {

// Returns what went wrong, empty on success.
std::string writeData(AtomicFileWriter& out, ImageLayout const& layout, FrameSource const& source,
                      WriteOptions const& options) {
  // The source must supply this many contiguous bytes for each frame; the length is not checked
  // here.
  std::size_t bytes = layout.frameBytes();
  if (options.encoding == Encoding::Gzip) {
    DeflateWriter deflater(out, DeflateWriter::Format::Gzip, options.compressionLevel);
    for (int f = 0; f < layout.frames; ++f) {
      void const* data = source(f);
      if (!data) return fmt::format("frame {} has no pixel data", f);
      if (!deflater.write(data, bytes)) return deflater.error();
    }
    // All frames share one gzip stream, and finish writes what the compressor still holds back and
    // the trailer. It has to come before the caller's commit.
    if (!deflater.finish()) return deflater.error();
  } else {
    for (int f = 0; f < layout.frames; ++f) {
      void const* data = source(f);
      if (!data) return fmt::format("frame {} has no pixel data", f);
      if (!out.write(data, bytes)) return out.error();
    }
  }
  return {};
}

}  // namespace

// The layout is checked before a file is opened, and each failure is both logged and returned.
IoResult write(std::string const& path, ImageLayout const& layout, FrameSource const& source,
               WriteOptions const& options) {
  auto fail = [&path](std::string const& what) {
    IoResult r = IoResult::failure(path, what);
    Log::error(kCategory, "{}", r.message);
    return r;
  };
  std::string problem = checkLayout(layout);
  if (!problem.empty()) return fail("cannot write image: " + problem);
  // The letter case of the extension does not matter. Any extension other than .nhdr gives a
  // single file with attached data.
  bool detached = lower(std::filesystem::path(path).extension().string()) == ".nhdr";
  if (!detached) {
    AtomicFileWriter out(path);
    if (!out.open()) return fail(out.error());
    // headerText ends with a newline, so one more makes the blank line that closes the header. The
    // pixels start right after it.
    if (!out.write(headerText(layout, options) + "\n")) return fail(out.error());
    std::string error = writeData(out, layout, source, options);
    if (!error.empty()) return fail(error);
    if (!out.commit()) return fail(out.error());
    return IoResult::success();
  }
  std::filesystem::path header(path);
  // "scan.nhdr" gets "scan.raw" or "scan.raw.gz" in the same folder. The header stores only this
  // name, without the folder, so the pair can be moved together.
  std::string dataName = header.stem().string() + (options.encoding == Encoding::Gzip ? ".raw.gz" : ".raw");
  std::string dataPath = (header.parent_path() / dataName).string();
  AtomicFileWriter data(dataPath);
  AtomicFileWriter out(path);
  // Both files are opened before any frame is requested, so a header that cannot be created fails
  // early.
  if (!data.open()) return fail(data.error());
  if (!out.open()) return fail(out.error());
  std::string error = writeData(data, layout, source, options);
  if (!error.empty()) return fail(dataName + ": " + error);
  if (!out.write(headerText(layout, options, dataName))) return fail(out.error());
  // Data first: a header never points at a data file that is not complete.
  if (!data.commit()) return fail(data.error());
  if (!out.commit()) return fail(out.error());
  return IoResult::success();
}

}  // namespace Tessarin::IO::Nrrd
