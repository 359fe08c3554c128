/*
 * Stores a data list in a native binary file and reads it back. A 16-byte file head is followed by
 * blocks of type, size and payload: one DATA block per item with further blocks nested in it, then
 * group blocks that refer to items by position. save writes through BlockWriter, which fills in
 * the sizes afterwards; load and loadMetaInfo share the walk in readFile, where Reader holds each
 * block to its enclosing limit and keeps the first error. Registered plug-ins, a global list
 * behind a mutex, can claim items and add blocks of their own. load hands over items and groups
 * only once the whole walk has succeeded.
 */
#include "Lib/IO/TessarinFile.h"

#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/IO/ImageLayout.h"
#include "Lib/IO/InputFile.h"
#include "Lib/DataList.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransformationStashDataComponent.h"

#include "Core/Log.h"
#include "Core/PropertiesIO.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace Tessarin {

namespace {

constexpr char const* kCategory = "IO.TessarinFile";
constexpr unsigned char kMagic[8] = {0x89, 'T', 'S', 'R', 'N', '\r', '\n', 0x1a};
// Four bytes of type, four zero bytes and eight bytes of payload size. The stored size does not
// include these 16 bytes.
constexpr std::uint64_t kBlockHeader = 16;
// The sum of what writeFrame puts before the pixels: 24 bytes of index, type and sizes, 24 of
// spacing, 8 of metric flag and padding, 16 of shift and scale, 128 of matrix and 8 of byte count.
// A change there needs the same change here and in the offsets of readFrame.
constexpr std::uint64_t kFrameHeader = 208;

// The first letter goes into the lowest byte, so a little-endian write puts the letters into the
// file in reading order. The array type admits only literals of four characters plus the
// terminator.
constexpr std::uint32_t fourcc(char const (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}
constexpr std::uint32_t kData = fourcc("DATA");
constexpr std::uint32_t kGroup = fourcc("GRUP");
constexpr std::uint32_t kSetHeader = fourcc("SETH");
constexpr std::uint32_t kFrame = fourcc("FRAM");
constexpr std::uint32_t kProperties = fourcc("PROP");
constexpr std::uint32_t kTimestamps = fourcc("TIME");
constexpr std::uint32_t kCustomProperties = fourcc("CPRP");
constexpr std::uint32_t kPluginBlock = fourcc("PLUG");
constexpr std::uint32_t kStash = fourcc("STSH");
// Sixteen doubles of eight bytes.
constexpr std::uint64_t kMatrixBytes = 128;

// Serves messages only. A corrupt type may hold any bytes, so unprintable ones are shown as '?'.
std::string typeName(std::uint32_t type) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((type >> (8 * i)) & 0xff);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// Little-endian encoding into a byte buffer.
class Bytes {
public:
  // T decides how many bytes are written, which is why callers spell it out: put<std::uint32_t>(x)
  // writes four bytes whatever the type of x. T must be trivially copyable.
  template <typename T>
  void put(T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    m_data.insert(m_data.end(), raw, raw + sizeof(T));
  }
  // Writes the characters alone, with neither length nor terminator, so the caller has to write
  // the length first.
  void put(std::string const& text) { m_data.insert(m_data.end(), text.begin(), text.end()); }
  void zeros(std::size_t n) { m_data.insert(m_data.end(), n, 0); }
  std::vector<unsigned char> const& data() const { return m_data; }

private:
  std::vector<unsigned char> m_data;
};

// The inverse of Bytes::put. Copying with memcpy lets p have any alignment; the caller must make
// sure that sizeof(T) bytes are there.
template <typename T>
T get(unsigned char const* p) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

// A local static is constructed on first use, so a plug-in may register during static
// initialisation, whatever the order of the translation units.
std::mutex& pluginMutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: plug-ins may come from libraries that are unloaded before static destruction.
std::vector<TessarinFilePlugin*>& pluginList() {
  static auto* list = new std::vector<TessarinFilePlugin*>();
  return *list;
}

// ---- writing ---------------------------------------------------------------------------------

class BlockWriter {
public:
  explicit BlockWriter(IO::AtomicFileWriter& out) : m_out(out) {}

  bool write(void const* data, std::size_t n) { return m_out.write(data, n); }
  bool write(Bytes const& bytes) { return write(bytes.data().data(), bytes.data().size()); }

  /// Opens a block whose size is patched by `end`.
  std::uint64_t begin(std::uint32_t type) {
    // The offset returned identifies the block for `end`. Blocks can therefore nest: save opens a
    // DATA block, writes complete blocks inside it and closes it last.
    std::uint64_t at = m_out.position();
    Bytes header;
    header.put<std::uint32_t>(type);
    header.put<std::uint32_t>(0);
    // Holds the place of the size until `end` knows it.
    header.put<std::uint64_t>(0);
    write(header);
    return at;
  }
  bool end(std::uint64_t at) {
    Bytes size;
    // For a block at offset 100 with 40 payload bytes the position is now 156, and 156 - 100 - 16
    // gives 40. The size goes to offset 108, behind the type and the zero field.
    size.put<std::uint64_t>(m_out.position() - at - kBlockHeader);
    return m_out.writeAt(at + 8, size.data().data(), 8);
  }
  // For a payload that is already complete in memory; larger ones go through begin, write and end.
  bool block(std::uint32_t type, void const* data, std::size_t n) {
    std::uint64_t at = begin(type);
    return write(data, n) && end(at);
  }
  // save does not look at the result of each single write but asks here after each item and again
  // before the commit.
  bool good() const { return m_out.good(); }

private:
  IO::AtomicFileWriter& m_out;
};

// A false result has two forms: with `error` set the frame has no pixels, with `error` empty a
// write failed and save takes the reason from the file writer.
bool writeFrame(BlockWriter& out, SharedImage const& frame, std::uint32_t index, std::string& error) {
  // Holding the shared pointer keeps the pixels alive until they are written.
  std::shared_ptr<MemImage> mem = frame.sharedMem();
  if (!mem) {
    error = fmt::format("frame {} has no pixels", index);
    return false;
  }
  ImageDescriptor const& d = mem->descriptor();
  Bytes header;
  // The order and widths from here on are the file format; readFrame decodes them by fixed
  // offsets.
  header.put<std::uint32_t>(index);
  header.put<std::uint32_t>(pixelTypeCode(d.pixelType()));
  header.put<std::int32_t>(d.width());
  header.put<std::int32_t>(d.height());
  header.put<std::int32_t>(d.slices());
  header.put<std::int32_t>(d.channels());
  for (int k = 0; k < 3; ++k) header.put<double>(d.spacing()[k]);
  header.put<std::uint8_t>(d.isMetric() ? 1 : 0);
  // The flag and seven zero bytes fill eight, so the doubles that follow start at offset 56, a
  // multiple of 8.
  header.zeros(7);
  header.put<double>(d.shift());
  header.put<double>(d.scale());
  Eigen::Matrix4d const& m = frame.matrixToWorld();
  // Matrices are stored column by column. putMatrices and both reading functions use the same
  // order.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) header.put<double>(m(r, c));
  header.put<std::uint64_t>(mem->byteSize());
  std::uint64_t at = out.begin(kFrame);
  out.write(header);
  // The file is little endian. A big-endian host swaps a copy, because the image in memory is
  // shared and must not change.
  if constexpr (std::endian::native == std::endian::big) {
    std::vector<unsigned char> swapped(static_cast<unsigned char const*>(mem->data()),
                                       static_cast<unsigned char const*>(mem->data()) + mem->byteSize());
    IO::swapBytes(swapped.data(), swapped.size(), d.typeSize());
    out.write(swapped.data(), swapped.size());
  } else {
    out.write(mem->data(), mem->byteSize());
  }
  return out.end(at);
}

void putMatrices(Bytes& out, TransformationStashDataComponent::Matrices const& list) {
  out.put<std::uint32_t>(static_cast<std::uint32_t>(list.size()));
  for (Eigen::Matrix4d const& m : list)
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) out.put<double>(m(r, c));
}

// The layout is the original list, the number of entries, then name length, name and list for each
// entry, without padding. readStash follows the same sequence and refuses bytes left over.
Bytes stashBlock(TransformationStashDataComponent const& stash) {
  Bytes out;
  putMatrices(out, stash.original());
  out.put<std::uint32_t>(static_cast<std::uint32_t>(stash.entries().size()));
  for (auto const& [name, list] : stash.entries()) {
    out.put<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
    out.put(name);
    putMatrices(out, list);
  }
  return out;
}

// ---- reading ---------------------------------------------------------------------------------

struct BlockHeader {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;  // of the header in the file
  std::uint64_t size = 0;
  // Both the limit for the blocks nested in this one and the place where the next block starts.
  std::uint64_t payloadEnd() const { return offset + kBlockHeader + size; }
};

// Joins the file with the error state of one load. The helpers return false on failure, so callers
// only pass false upwards and the message waits in `error`.
struct Reader {
  IO::InputFile& file;
  std::string error;
  /// The error is a reason that its code logged already: the file does not log it again.
  bool errorLogged = false;

  bool fail(std::string what) {
    // The first message is nearest to the cause, so later failures on the way up do not replace
    // it.
    if (error.empty()) error = std::move(what);
    return false;
  }
  /// The next block header before `limit`; false at the limit (no error) or on a bad header.
  bool next(std::uint64_t limit, BlockHeader& block) {
    std::uint64_t at = file.position();
    // A false result alone does not tell the regular end from a failure. Loops over `next` must
    // look at `error` afterwards.
    if (at >= limit) return false;
    if (limit - at < kBlockHeader) return fail(fmt::format("truncated block header at offset {}", at));
    unsigned char raw[kBlockHeader];
    if (!file.read(raw, sizeof raw)) return fail(fmt::format("short read at offset {}", at));
    block.type = get<std::uint32_t>(raw);
    block.size = get<std::uint64_t>(raw + 8);
    block.offset = at;
    // The size is compared with what is left instead of being added to the offset, where a huge
    // value could wrap. A block that passes ends within its limit, so payloadEnd() cannot overflow
    // either.
    std::uint64_t left = limit - at - kBlockHeader;
    if (block.size > left)
      return fail(fmt::format("block \"{}\" at offset {} claims {} bytes, {} are left", typeName(block.type), at,
                              block.size, left));
    return true;
  }
  bool skipTo(std::uint64_t position) {
    if (!file.seek(position)) return fail(fmt::format("cannot seek to offset {}", position));
    return true;
  }
  bool bytes(void* data, std::size_t n) {
    if (!file.read(data, n)) return fail(fmt::format("short read at offset {}", file.position()));
    return true;
  }
  // `next` has already held the size to the enclosing limit, so a false size cannot ask for more
  // memory than the file is long.
  bool text(BlockHeader const& block, std::string& out) {
    out.resize(static_cast<std::size_t>(block.size));
    return bytes(out.data(), out.size());
  }
};

// The pose stash block; every count is checked against the bytes left before anything is allocated, and the
// block must end where its last list ends.
bool readStash(Reader& in, BlockHeader const& block, int item, TransformationStashDataComponent& stash) {
  auto fail = [&](std::string const& what) { return in.fail(fmt::format("item {}, pose stash: {}", item, what)); };
  // Counts the unread bytes of the block. Each read below subtracts what it took, and each check
  // compares with the rest.
  std::uint64_t left = block.size;
  auto count = [&](std::uint32_t& n) {
    if (left < 4) return fail("block is truncated");
    unsigned char raw[4];
    if (!in.bytes(raw, 4)) return false;
    left -= 4;
    n = get<std::uint32_t>(raw);
    return true;
  };
  auto matrices = [&](TransformationStashDataComponent::Matrices& list) {
    std::uint32_t n = 0;
    if (!count(n)) return false;
    // Three matrices need 384 bytes. The product is formed in 64 bits, so a huge count cannot wrap
    // to a small one and pass.
    if (static_cast<std::uint64_t>(n) * kMatrixBytes > left)
      return fail(fmt::format("{} matrices cannot fit in the {} bytes left", n, left));
    std::vector<unsigned char> raw(static_cast<std::size_t>(n) * kMatrixBytes);
    if (!in.bytes(raw.data(), raw.size())) return false;
    left -= raw.size();
    list.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      // Element (r, c) lies 8 * (4 * c + r) bytes into its matrix, so (0, 3) is found at byte 96.
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) list[k](r, c) = get<double>(raw.data() + kMatrixBytes * k + 8 * (4 * c + r));
      // A pose that is not finite would surface only when it is used, or saved again.
      if (!list[k].allFinite()) return fail(fmt::format("pose {} of a list holds non-finite values", k));
    }
    return true;
  };
  TransformationStashDataComponent::Matrices original;
  std::uint32_t entries = 0;
  if (!matrices(original) || !count(entries)) return false;
  // An entry holds at least its name length and its matrix count.
  if (static_cast<std::uint64_t>(entries) * 8 > left)
    return fail(fmt::format("{} entries cannot fit in the {} bytes left", entries, left));
  // From here on the stash fills up step by step. If a later entry fails it is left half filled,
  // and readItem drops it together with the item.
  stash.setOriginal(std::move(original));
  for (std::uint32_t e = 0; e < entries; ++e) {
    std::uint32_t length = 0;
    if (!count(length)) return false;
    if (length > left) return fail(fmt::format("entry {}: a name of {} bytes cannot fit in the {} bytes left", e, length, left));
    std::string name(length, '\0');
    if (!in.bytes(name.data(), name.size())) return false;
    left -= length;
    TransformationStashDataComponent::Matrices list;
    if (!matrices(list)) return false;
    stash.append(name, std::move(list));
  }
  if (left != 0) return fail(fmt::format("{} bytes after the last entry", left));
  return true;
}

struct LoadedItem {
  std::unique_ptr<Data> data;
  unsigned int typeCode = 0;
};

struct LoadedGroup {
  int id = 0;
  // Pairs of an item's position in the file and its usage number. The position is checked against
  // the number of items in load, because readGroup does not know how many there are.
  std::vector<std::pair<std::uint32_t, std::int32_t>> entries;
  // Null if the group has no property block; load then leaves the registered group's properties
  // alone.
  std::unique_ptr<Properties> properties;
};

// The payload is the id, the entry count, eight bytes per entry and then nested blocks, of which
// only the properties are used.
bool readGroup(Reader& in, BlockHeader const& block, LoadedGroup& group) {
  if (block.size < 8) return in.fail(fmt::format("group block at offset {} is too short", block.offset));
  unsigned char head[8];
  if (!in.bytes(head, 8)) return false;
  group.id = get<std::int32_t>(head);
  std::uint32_t count = get<std::uint32_t>(head + 4);
  // The first test makes sure that block.size - 8 does not wrap. Five entries need 40 bytes.
  if (static_cast<std::uint64_t>(count) * 8 > block.size - 8)
    return in.fail(fmt::format("group {} claims {} items, its block holds fewer", group.id, count));
  std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 8);
  if (!in.bytes(raw.data(), raw.size())) return false;
  for (std::uint32_t i = 0; i < count; ++i)
    group.entries.emplace_back(get<std::uint32_t>(raw.data() + 8 * i), get<std::int32_t>(raw.data() + 8 * i + 4));
  BlockHeader sub;
  // The file now stands right behind the entries, where the nested blocks begin.
  while (in.next(block.payloadEnd(), sub)) {
    if (sub.type == kProperties) {
      std::string xml;
      if (!in.text(sub, xml)) return false;
      group.properties = PropertiesIO::loadFromString(xml, "group properties");
      if (!group.properties) return in.fail(fmt::format("group {}: properties are not valid XML", group.id));
    }
    if (!in.skipTo(sub.payloadEnd())) return false;
  }
  // The loop ends at the limit as well as on a bad header, and only the error text tells which.
  return in.error.empty();
}

// The frame block's fixed header, decoded and checked.
bool readFrame(Reader& in, BlockHeader const& block, int expectedIndex, SharedImageSet& set, int item) {
  auto fail = [&](std::string const& what) { return in.fail(fmt::format("item {}, frame {}: {}", item, expectedIndex, what)); };
  if (block.size < kFrameHeader) return fail("frame block is too short");
  // The offsets used below: index 0, pixel type 4, width to channels 8 to 20, spacing 24, metric
  // flag 48, shift 56, scale 64, matrix 72, byte count 200.
  unsigned char h[kFrameHeader];
  if (!in.bytes(h, sizeof h)) return false;
  std::uint32_t index = get<std::uint32_t>(h);
  // Frames must lie in the file in ascending order from 0, so a frame that is missing or out of
  // place is noticed at once.
  if (index != static_cast<std::uint32_t>(expectedIndex)) return fail(fmt::format("frame block holds index {}", index));
  auto type = pixelTypeFromCode(get<std::uint32_t>(h + 4));
  if (!type) return fail(fmt::format("unknown pixel type 0x{:x}", get<std::uint32_t>(h + 4)));
  int width = get<std::int32_t>(h + 8), height = get<std::int32_t>(h + 12), slices = get<std::int32_t>(h + 16),
      channels = get<std::int32_t>(h + 20);
  ImageDescriptor d(*type, width, height, slices, channels);
  // Validity has to be settled before the pixel bytes are checked, since that code dereferences
  // the result of d.byteSize().
  if (width < 1 || height < 1 || slices < 1 || channels < 1 || !d.isValid())
    return fail(fmt::format("invalid image size {}x{}x{} with {} channels", width, height, slices, channels));
  Eigen::Vector3d spacing(get<double>(h + 24), get<double>(h + 32), get<double>(h + 40));
  if (!spacing.allFinite() || !(spacing.array() > 0).all())
    return fail(fmt::format("spacing {} {} {} is not positive and finite", spacing.x(), spacing.y(), spacing.z()));
  if (h[48] > 1) return fail(fmt::format("metric flag {} (must be 0 or 1)", int(h[48])));
  d.setSpacing(spacing, h[48] != 0);
  // Values are stored / scale - shift: a scale of 0 or a value that is not finite maps no pixel to a value.
  double const shift = get<double>(h + 56), scale = get<double>(h + 64);
  if (!std::isfinite(shift) || !std::isfinite(scale) || scale == 0)
    return fail(fmt::format("intensity shift {} and scale {} map no value (both finite, the scale not 0)", shift, scale));
  d.setShiftAndScale(shift, scale);
  Eigen::Matrix4d matrix;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) matrix(r, c) = get<double>(h + 72 + 8 * (4 * c + r));
  if (!matrix.allFinite()) return fail("the frame's pose holds non-finite values");
  std::uint64_t bytes = get<std::uint64_t>(h + 200);
  // The count must match the descriptor exactly and, in the next check, fit into the block. Both
  // happen before memory is allocated. One 512 x 512 slice with one 16-bit channel takes 524288
  // bytes, so its block must claim at least 524496.
  if (bytes != *d.byteSize()) return fail(fmt::format("{} pixel bytes do not match the descriptor ({} bytes)", bytes, *d.byteSize()));
  if (bytes > block.size - kFrameHeader)
    return fail(fmt::format("pixel data is truncated: {} bytes expected, {} present", bytes, block.size - kFrameHeader));
  std::unique_ptr<MemImage> image;
  try {
    // Running out of memory leaves `image` null and becomes an ordinary error of this frame
    // instead of an exception that ends the load.
    image = MemImage::create(d);
  } catch (std::bad_alloc const&) {
  }
  if (!image) return fail("no memory for the pixels");
  if (!in.bytes(image->data(), image->byteSize())) return false;
  if constexpr (std::endian::native == std::endian::big) IO::swapBytes(image->data(), image->byteSize(), d.typeSize());
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setMatrixToWorld(matrix);
  set.add(std::move(shared));
  return true;
}

// Runs plug-in code and turns an exception into a Reader error, so that the caller sees a plain
// false. The second handler takes whatever is not derived from std::exception.
template <typename F>
bool guarded(Reader& in, std::string const& what, F&& f) {
  try {
    f();
    return true;
  } catch (std::exception const& e) {
    return in.fail(fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    return in.fail(what + " failed");
  }
}

// Asks the plug-ins in order of registration, and the first one that returns an object gets the
// item. Null means either that none claimed it or that one threw; readItem tells the two apart by
// in.error.
TessarinFilePlugin* claimingPlugin(unsigned int typeCode, std::unique_ptr<Data>& data, Reader& in) {
  // plugins() returns a copy, so the mutex is not held while plug-in code runs.
  for (TessarinFilePlugin* plugin : TessarinFile::plugins()) {
    Data* made = nullptr;
    if (!guarded(in, "format plug-in", [&] { made = plugin->loadInstance(typeCode, TessarinFile::kVersion); }))
      return nullptr;
    if (made) {
      // From here on the object belongs to the caller's unique_ptr.
      data.reset(made);
      return plugin;
    }
  }
  return nullptr;
}

/// Reads one DATA block; `item.data` stays null for an item nobody knows (skipped).
bool readItem(Reader& in, BlockHeader const& block, int itemIndex, LoadedItem& item, Progress* progress) {
  if (block.size < 8) return in.fail(fmt::format("item {}: data block is too short", itemIndex));
  unsigned char head[8];
  if (!in.bytes(head, 8)) return false;
  item.typeCode = get<std::uint32_t>(head);
  std::unique_ptr<Data> data;
  // Plug-ins are asked before the built-in image set, so they can claim its type codes too.
  TessarinFilePlugin* plugin = claimingPlugin(item.typeCode, data, in);
  if (!in.error.empty()) return false;
  // The two flags may be set in any combination. With them masked off, the rest must be exactly
  // the image set code.
  if (!data && (item.typeCode & ~(TessarinFile::kFramesDiffer | TessarinFile::kHasTimestamps)) ==
                   TessarinFile::kImageSetType)
    data = std::make_unique<SharedImageSet>();
  if (!data) {
    Log::warn(kCategory, "{}: item {} has type code {}, which no format knows; skipped", in.file.path(), itemIndex,
              item.typeCode);
    return in.skipTo(block.payloadEnd());
  }
  // Null if a plug-in made another kind of data. The image set blocks below are then treated as
  // unknown and skipped with a warning.
  auto* set = dynamic_cast<SharedImageSet*>(data.get());
  // An optional, so that a missing set header is distinguished from one that declares 0 frames.
  std::optional<std::uint32_t> declaredFrames;
  int frames = 0;
  std::vector<double> timestamps;
  std::unique_ptr<Properties> customProperties;
  std::optional<std::string> pluginBlock;
  std::unique_ptr<TransformationStashDataComponent> stash;
  BlockHeader sub;
  // The nested blocks may come in any order, with one exception: the set header must precede the
  // frames.
  while (in.next(block.payloadEnd(), sub)) {
    if (set && sub.type == kSetHeader) {
      if (sub.size < 16) return in.fail(fmt::format("item {}: set header is too short", itemIndex));
      unsigned char h[16];
      if (!in.bytes(h, 16)) return false;
      declaredFrames = get<std::uint32_t>(h);
      // A frame takes at least 16 + 208 = 224 bytes, so a block of 2240 bytes cannot hold more
      // than 10. A false count fails here, before any frame is read.
      if (*declaredFrames > (block.size / (kBlockHeader + kFrameHeader)))
        return in.fail(fmt::format("item {}: {} frames cannot fit in its block", itemIndex, *declaredFrames));
      set->setModality(static_cast<Data::Modality>(get<std::int32_t>(h + 4)));
      std::int32_t override = get<std::int32_t>(h + 8);
      // save writes -1 for "no override", so a negative value leaves the set without one.
      if (override >= 0) set->setModalityOverride(static_cast<Data::Modality>(override));
      std::uint32_t nameLength = get<std::uint32_t>(h + 12);
      // The size test above guarantees 16 bytes, so this subtraction cannot wrap.
      if (nameLength > sub.size - 16) return in.fail(fmt::format("item {}: name is longer than its block", itemIndex));
      std::string name(nameLength, '\0');
      if (!in.bytes(name.data(), name.size())) return false;
      set->setName(name);
    } else if (set && sub.type == kFrame) {
      if (!declaredFrames) return in.fail(fmt::format("item {}: frame before the set header", itemIndex));
      if (frames >= static_cast<int>(*declaredFrames))
        return in.fail(fmt::format("item {}: more frames than the {} declared", itemIndex, *declaredFrames));
      if (!readFrame(in, sub, frames, *set, itemIndex)) return false;
      ++frames;
      // Asked after each frame, so that cancelling also takes effect within one large item. It is
      // reported like an error, and the item is dropped.
      if (progress && progress->wasCanceled()) return in.fail("loading was cancelled");
    } else if (set && sub.type == kProperties) {
      std::string xml;
      if (!in.text(sub, xml)) return false;
      auto tree = PropertiesIO::loadFromString(xml, "image set properties");
      if (!tree) return in.fail(fmt::format("item {}: properties are not valid XML", itemIndex));
      *set->properties() = std::move(*tree);
    } else if (set && sub.type == kTimestamps) {
      if (sub.size < 4) return in.fail(fmt::format("item {}: timestamp block is too short", itemIndex));
      unsigned char h[4];
      if (!in.bytes(h, 4)) return false;
      std::uint32_t count = get<std::uint32_t>(h);
      // The count must match exactly, not just fit: ten timestamps need a block of 4 + 80 = 84
      // bytes.
      if (static_cast<std::uint64_t>(count) * 8 != sub.size - 4)
        return in.fail(fmt::format("item {}: timestamp count {} does not match its block", itemIndex, count));
      std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 8);
      if (!in.bytes(raw.data(), raw.size())) return false;
      for (std::uint32_t i = 0; i < count; ++i) {
        double const t = get<double>(raw.data() + 8 * i);
        // A time that is no number cannot order frames or pace a motion: the block is corrupt.
        if (!std::isfinite(t))
          return in.fail(fmt::format("item {}: timestamp block (TIME): timestamp {} is {}, not a finite number",
                                     itemIndex, i, t));
        // Only collected here. They are assigned after the loop, once the number of frames is
        // final.
        timestamps.push_back(t);
      }
    } else if (set && sub.type == kStash) {
      if (stash) return in.fail(fmt::format("item {}: a second pose stash", itemIndex));
      stash = std::make_unique<TransformationStashDataComponent>();
      if (!readStash(in, sub, itemIndex, *stash)) return false;
    } else if (sub.type == kCustomProperties) {
      std::string xml;
      if (!in.text(sub, xml)) return false;
      customProperties = PropertiesIO::loadFromString(xml, "plug-in properties");
      if (!customProperties) return in.fail(fmt::format("item {}: plug-in properties are not valid XML", itemIndex));
    } else if (sub.type == kPluginBlock) {
      std::string bytes;
      if (!in.text(sub, bytes)) return false;
      // The bytes are kept until the loop is over, so the plug-in runs on an item that already has
      // its frames, timestamps and poses, wherever its block lies in the file.
      pluginBlock = std::move(bytes);
    } else {
      Log::warn(kCategory, "{}: unknown block \"{}\" at offset {} skipped", in.file.path(), typeName(sub.type),
                sub.offset);
    }
    // Goes to the end of the block whatever the branch above has read. This is also how unknown
    // blocks and spare bytes at the end of known ones are passed over.
    if (!in.skipTo(sub.payloadEnd())) return false;
  }
  if (!in.error.empty()) return false;
  if (set) {
    if (!declaredFrames) return in.fail(fmt::format("item {}: image set without a set header", itemIndex));
    // Too many frames were refused in the loop, so this catches too few.
    if (frames != static_cast<int>(*declaredFrames))
      return in.fail(fmt::format("item {}: {} frames declared, {} present", itemIndex, *declaredFrames, frames));
    if (!timestamps.empty()) {
      if (timestamps.size() != static_cast<std::size_t>(frames))
        return in.fail(fmt::format("item {}: {} timestamps for {} frames", itemIndex, timestamps.size(), frames));
      for (int i = 0; i < frames; ++i) set->setTimestamp(i, timestamps[static_cast<std::size_t>(i)]);
    }
    if (stash) set->components().add(std::move(stash));
  }
  if (plugin && !pluginBlock)
    // Every save writes the block: without it the item would come back with its plug-in's defaults.
    return in.fail(fmt::format("item {}: the format plug-in's block (\"PLUG\") is missing", itemIndex));
  // The calls run in a fixed order: block type, begin, load, end, then the custom properties, then
  // the flip. The first four correspond to the calls in save.
  if (plugin) {
    Data* target = data.get();
    int loadResult = 0;
    // What the plug-in logs as its reason for a refusal is the item's reason, given once.
    Log::ThreadRecords reasons(Log::Error);
    bool ok = guarded(in, "format plug-in", [&] {
      plugin->setBlockType(item.typeCode);
      if (pluginBlock) {
        // The plug-in reads from a stream over its own bytes, so it cannot run on into the next
        // block, however much it reads.
        std::istringstream stream(*pluginBlock);
        plugin->beginBlockRead(stream);
        loadResult = plugin->load(TessarinFile::kVersion, target, stream, progress);
        plugin->endBlockRead(stream);
      }
      if (customProperties) plugin->loadCustomProperties(target, *customProperties);
      plugin->applyFlipToEnsureConsistency(target);
    });
    // An exception has already been recorded by `guarded`.
    if (!ok) return false;
    // A block the plug-in could not read must not hand over an item with default metadata as a success.
    if (loadResult != 0) {
      std::string const why = reasons.messages();
      if (why.empty())
        return in.fail(fmt::format("item {}: format plug-in could not read its block (result {})", itemIndex, loadResult));
      // Has to come before fail, which fills `error`. The flag may be set only if the text stored
      // there is the one already logged.
      if (in.error.empty()) in.errorLogged = true;
      return in.fail(fmt::format("item {}: {}", itemIndex, why));
    }
  }
  // Handed over only at the very end. On every earlier failure the local pointer destroys the
  // half-read item.
  item.data = std::move(data);
  return true;
}

}  // namespace

TessarinFile::TessarinFile(std::string path, Progress* progress) : m_path(std::move(path)), m_progress(progress) {}

// Ignores null and a plug-in that is already registered. The plug-in must have been created with
// new, because removePlugin deletes it.
void TessarinFile::addPlugin(TessarinFilePlugin* plugin) {
  if (!plugin) return;
  std::lock_guard lock(pluginMutex());
  auto& list = pluginList();
  if (std::find(list.begin(), list.end(), plugin) == list.end()) list.push_back(plugin);
}

// Unregisters and deletes the plug-in. A pointer that is not in the list is left untouched. No
// load or save may be using the plug-in meanwhile, since both work on copied lists of plain
// pointers.
bool TessarinFile::removePlugin(TessarinFilePlugin* plugin) {
  {
    std::lock_guard lock(pluginMutex());
    auto& list = pluginList();
    auto it = std::find(list.begin(), list.end(), plugin);
    if (it == list.end()) return false;
    list.erase(it);
  }
  // Done after the lock is released, so a destructor that itself asks for the plug-in list does
  // not deadlock.
  delete plugin;
  return true;
}

std::vector<TessarinFilePlugin*> TessarinFile::plugins() {
  std::lock_guard lock(pluginMutex());
  return pluginList();
}

// Only the pointer is stored, and later calls of save, load and loadMetaInfo use it, so the group
// must still exist then.
void TessarinFile::addGroup(TessarinFileGroup* group) {
  if (group) m_groups.push_back(group);
}

// Returns false so that callers can write "return fail(...)". `log` is false if the reason was
// already logged by the code that found it.
bool TessarinFile::fail(std::string const& what, bool log) {
  m_error = m_path + ": " + what;
  if (log) Log::error(kCategory, "{}", m_error);
  return false;
}

// Checks the groups, writes the file head, the items and the groups, and commits at the end. Each
// failure and a cancellation return before the commit.
bool TessarinFile::save(DataList const& data) {
  m_error.clear();
  // Groups refer to items by their position in the list.
  std::map<Data const*, std::uint32_t> position;
  // If an item is in the list twice, emplace keeps its first position, and groups refer to that
  // one.
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i]) position.emplace(data[i], static_cast<std::uint32_t>(i));
  // Checked before the file is opened. It also means that the lookup in `position` further down
  // finds an entry instead of inserting a 0.
  for (TessarinFileGroup const* group : m_groups)
    for (Data const* item : group->items())
      if (!position.count(item)) return fail(fmt::format("group {} holds an item that is not being saved", group->id()));

  IO::AtomicFileWriter file(m_path);
  if (!file.open()) return fail(file.error());
  BlockWriter out(file);
  Bytes header;
  // Eight bytes of magic, four of version and four zero bytes make the 16 that readFile expects.
  for (unsigned char c : kMagic) header.put<std::uint8_t>(c);
  header.put<std::uint32_t>(kVersion);
  header.put<std::uint32_t>(0);
  out.write(header);

  Progress::Task task(m_progress, static_cast<int>(data.size()), "Saving " + m_path);
  std::string error;
  for (std::size_t i = 0; i < data.size(); ++i) {
    Data* item = data[i];
    if (!item) return fail(fmt::format("item {} is null", i));
    TessarinFilePlugin* owner = nullptr;
    unsigned int code = 0;
    try {
      // The first plug-in that returns a code other than 0 owns the item. On loading, the plug-ins
      // are asked again with this code, so a plug-in must recognise the codes it gives out.
      for (TessarinFilePlugin* plugin : plugins())
        if ((code = plugin->saveType(item)) != 0) {
          owner = plugin;
          break;
        }
    } catch (...) {
      return fail(fmt::format("item {}: format plug-in failed", i));
    }
    auto* set = dynamic_cast<SharedImageSet*>(item);
    if (!owner) {
      if (!set) return fail(fmt::format("item {}: no format stores data of kind {}", i, static_cast<int>(item->kind())));
      // The flags repeat facts about the set in the type code, so they can be seen without reading
      // its frames, as after loadMetaInfo.
      code = kImageSetType | (set->allEqual() ? 0 : kFramesDiffer) | (set->hasTimestamps() ? kHasTimestamps : 0);
    }
    std::uint64_t itemAt = out.begin(kData);
    Bytes itemHead;
    itemHead.put<std::uint32_t>(code);
    itemHead.put<std::uint32_t>(0);
    out.write(itemHead);
    // Done for each image set, also one that a plug-in owns. The plug-in's own blocks then come in
    // addition.
    if (set) {
      Bytes seth;
      seth.put<std::uint32_t>(static_cast<std::uint32_t>(set->size()));
      // The qualified call gets the modality kept in the base class. An override goes into the
      // next field by itself, so the two stay separate after loading.
      seth.put<std::int32_t>(static_cast<std::int32_t>(set->Data::modality()));
      seth.put<std::int32_t>(set->modalityOverride() ? static_cast<std::int32_t>(*set->modalityOverride()) : -1);
      seth.put<std::uint32_t>(static_cast<std::uint32_t>(set->name().size()));
      seth.put(set->name());
      // Comes before the frames, because readItem refuses a frame whose set header it has not
      // seen.
      out.block(kSetHeader, seth.data().data(), seth.data().size());
      std::string xml = PropertiesIO::toXml(*set->properties());
      out.block(kProperties, xml.data(), xml.size());
      if (set->hasTimestamps()) {
        Bytes times;
        times.put<std::uint32_t>(static_cast<std::uint32_t>(set->size()));
        for (int f = 0; f < set->size(); ++f) times.put<double>(set->timestamp(f));
        out.block(kTimestamps, times.data().data(), times.data().size());
      }
      if (auto const* stash = set->components().get<TransformationStashDataComponent>()) {
        Bytes bytes = stashBlock(*stash);
        out.block(kStash, bytes.data().data(), bytes.data().size());
      }
      for (int f = 0; f < set->size(); ++f) {
        // A failed write (a full disk) says why: the writer kept the system's reason.
        if (!writeFrame(out, *set->get(f), static_cast<std::uint32_t>(f), error))
          return fail(fmt::format("item {}: {}", i, error.empty() ? file.error() : error));
        // Returning here skips the commit further down.
        if (task.wasCanceled()) return fail("saving was cancelled");
      }
    }
    if (owner) {
      try {
        // A plug-in without custom properties returns nothing, and the block is left out.
        if (auto custom = owner->customPropertiesToSave(item)) {
          std::string xml = PropertiesIO::toXml(*custom);
          out.block(kCustomProperties, xml.data(), xml.size());
        }
        owner->setBlockType(code);
        // The plug-in writes to memory first. If it throws or its stream fails, no part of its
        // block has reached the file.
        std::ostringstream stream;
        owner->beginBlockWrite(stream);
        owner->save(item, stream, m_progress);
        owner->endBlockWrite(stream);
        if (!stream) return fail(fmt::format("item {}: format plug-in could not write its block", i));
        std::string bytes = stream.str();
        // Written even if the plug-in produced no bytes: readItem requires the block for an item
        // that a plug-in claims.
        out.block(kPluginBlock, bytes.data(), bytes.size());
      } catch (std::exception const& e) {
        return fail(fmt::format("item {}: format plug-in failed: {}", i, e.what()));
      } catch (...) {
        return fail(fmt::format("item {}: format plug-in failed", i));
      }
    }
    // The DATA block can be closed only now, since its size covers all the blocks nested in it.
    out.end(itemAt);
    if (!out.good()) return fail(file.error());
    task.incrementStep();
  }
  // The groups follow the items. Each is an id, a count and pairs of position and usage, then a
  // nested property block, which is what readGroup expects.
  for (TessarinFileGroup const* group : m_groups) {
    std::uint64_t at = out.begin(kGroup);
    Bytes head;
    head.put<std::int32_t>(group->id());
    head.put<std::uint32_t>(static_cast<std::uint32_t>(group->size()));
    for (std::size_t k = 0; k < group->size(); ++k) {
      head.put<std::uint32_t>(position[group->items()[k]]);
      head.put<std::int32_t>(group->usages()[k]);
    }
    out.write(head);
    std::string xml = PropertiesIO::toXml(group->properties());
    out.block(kProperties, xml.data(), xml.size());
    out.end(at);
  }
  // Covers the group blocks, whose single writes were not checked.
  if (!out.good()) return fail(file.error());
  if (!file.commit()) return fail(file.error());
  return true;
}

namespace {

// Shared walk over the top-level blocks of a file.
struct FileContent {
  std::vector<LoadedItem> items;  // one per DATA block; data null when not read
  std::vector<LoadedGroup> groups;
  /// The read failed for a reason that was logged already (a plug-in's).
  bool errorLogged = false;
};

// Walks the top-level blocks. Without `withData` only type codes and groups are read; with it, a
// negative `only` reads every item and another value just the item at that position. On false,
// `error` holds the reason and `content` may be partly filled.
bool readFile(IO::InputFile& file, bool withData, int only, Progress* progress, FileContent& content,
              std::string& error) {
  Reader in{file, {}};
  unsigned char head[16];
  if (file.size() < 16 || !file.read(head, 16)) {
    error = "file is too short to be a native data file";
    return false;
  }
  if (std::memcmp(head, kMagic, 8) != 0) {
    error = "not a native data file (bad magic)";
    return false;
  }
  std::uint32_t version = get<std::uint32_t>(head + 8);
  // Files of earlier versions down to 1 are accepted, those of later versions refused.
  if (version < 1 || version > TessarinFile::kVersion) {
    error = fmt::format("format version {} is not supported (this build reads up to {})", version, TessarinFile::kVersion);
    return false;
  }
  Progress::Task task(progress, 1, "Loading " + file.path());
  BlockHeader block;
  int itemIndex = 0;
  while (in.next(file.size(), block)) {
    if (block.type == kData) {
      LoadedItem item;
      if (withData && (only < 0 || only == itemIndex)) {
        if (!readItem(in, block, itemIndex, item, progress)) break;
      } else if (block.size >= 4) {
        unsigned char code[4];
        if (!in.bytes(code, 4)) break;
        // For an item that is not read in full the type code is enough. A block shorter than four
        // bytes leaves it at 0.
        item.typeCode = get<std::uint32_t>(code);
      }
      // Items that were skipped get an entry as well, so that an index into `items` is the
      // position that the groups refer to.
      content.items.push_back(std::move(item));
      ++itemIndex;
    } else if (block.type == kGroup) {
      LoadedGroup group;
      if (!readGroup(in, block, group)) break;
      content.groups.push_back(std::move(group));
    } else {
      Log::warn(kCategory, "{}: unknown block \"{}\" at offset {} skipped", file.path(), typeName(block.type),
                block.offset);
    }
    if (!in.skipTo(block.payloadEnd())) break;
    // Recorded as an error, so the test in the next line ends the loop.
    if (task.wasCanceled()) in.fail("loading was cancelled");
    if (!in.error.empty()) break;
  }
  if (!in.error.empty()) {
    error = in.error;
    content.errorLogged = in.errorLogged;
    return false;
  }
  // With three items the valid positions are 0 to 2. A negative `only` never gets here with an
  // error, since itemIndex is at least 0.
  if (withData && only >= itemIndex) {
    error = fmt::format("the file holds {} items, item {} was asked for", itemIndex, only);
    return false;
  }
  return true;
}

}  // namespace

// A negative `index` loads all items, another value only that one. When it returns false, `out`,
// the registered groups and the type codes are unchanged.
bool TessarinFile::load(OwningDataList& out, int index) {
  m_error.clear();
  IO::InputFile file;
  if (!file.open(m_path)) return fail(file.error());
  FileContent content;
  std::string error;
  if (!readFile(file, true, index, m_progress, content, error)) return fail(error, !content.errorLogged);
  // Each position is tested before anything is handed over, so the indexing into content.items
  // below stays in range.
  for (LoadedGroup const& loaded : content.groups)
    for (auto const& [itemIndex, usage] : loaded.entries)
      if (itemIndex >= content.items.size())
        return fail(fmt::format("group {} refers to item {}, the file holds {}", loaded.id, itemIndex, content.items.size()));

  // Everything was read: hand it over.
  m_typeCodes.clear();
  for (LoadedItem const& item : content.items) m_typeCodes.push_back(item.typeCode);
  for (TessarinFileGroup* group : m_groups) {
    auto it = std::find_if(content.groups.begin(), content.groups.end(),
                           [group](LoadedGroup const& g) { return g.id == group->id(); });
    // A registered group that the file does not hold keeps its contents. Groups in the file that
    // nobody registered are ignored.
    if (it == content.groups.end()) continue;
    group->clear();
    group->m_found = true;
    for (auto const& [itemIndex, usage] : it->entries)
      if (Data* item = content.items[itemIndex].data.get()) group->add(item, usage);
    if (it->properties) group->properties() = *it->properties;
  }
  // Has to come after the groups, because moving an item empties the pointer from which they took
  // its address. The object itself stays where it is, so their pointers remain valid.
  for (LoadedItem& item : content.items)
    if (item.data) out.add(std::move(item.data));
  return true;
}

// Fills the type codes and the registered groups without reading pixels. Damage inside an item's
// block therefore goes unnoticed here and shows only in load.
bool TessarinFile::loadMetaInfo() {
  m_error.clear();
  IO::InputFile file;
  if (!file.open(m_path)) return fail(file.error());
  FileContent content;
  std::string error;
  if (!readFile(file, false, -1, m_progress, content, error)) return fail(error, !content.errorLogged);
  m_typeCodes.clear();
  for (LoadedItem const& item : content.items) m_typeCodes.push_back(item.typeCode);
  for (TessarinFileGroup* group : m_groups) {
    auto it = std::find_if(content.groups.begin(), content.groups.end(),
                           [group](LoadedGroup const& g) { return g.id == group->id(); });
    if (it == content.groups.end()) continue;
    group->clear();
    group->m_found = true;
    // Each entry is added as null with its usage, so the group has its full size although no items
    // exist. Unlike in load, none are left out.
    for (auto const& [itemIndex, usage] : it->entries) group->add(nullptr, usage);
    if (it->properties) group->properties() = *it->properties;
  }
  return true;
}

}  // namespace Tessarin
