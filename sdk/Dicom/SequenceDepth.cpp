#include "Dicom/SequenceDepth.h"
#include "Dicom/ParserStack.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace Tessarin::Dicom {

namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
/// Characters of a transfer syntax value kept: no known syntax comes near it (the padding is read, not kept).
constexpr std::size_t kMaxSyntaxLength = 256;

struct Container {
  bool sequence;        ///< a sequence, else an item
  bool undefined;       ///< ends with a delimiter, else at `end`
  std::uint64_t end;
  bool implicit = false;  ///< its items are read in implicit VR little endian (an unknown VR of undefined length)
  bool pixels = false;    ///< encapsulated pixel data: its items are fragments, not elements
};

/// The file's bytes by offset; from `inflateFrom` on, the offsets are those of the inflated data set, which
/// is read forwards only (a skip inflates and drops), so memory stays bounded whatever it inflates to.
class Source {
public:
  explicit Source(std::string const& path) : m_in(path, std::ios::binary) {
    if (!m_in) return;
    m_in.seekg(0, std::ios::end);
    m_size = static_cast<std::uint64_t>(m_in.tellg());
  }
  ~Source() {
    if (m_inflating) inflateEnd(&m_z);
  }
  Source(Source const&) = delete;
  Source& operator=(Source const&) = delete;

  bool good() const { return static_cast<bool>(m_in) || m_inflating; }
  /// A read asked for inflated bytes already dropped.
  bool behind() const { return m_behind; }
  /// The deflate stream is corrupt or cut short: where the library stops reading it is not sure.
  bool broken() const { return m_broken; }
  /// Whether the data end before `at` (for an inflated data set: once a read has failed at its end).
  bool endsBefore(std::uint64_t at) const {
    return m_inflating ? m_ended && m_base + m_window.size() < at : m_size < at;
  }

  void inflateFrom(std::uint64_t at) {
    if (m_inflating) return;
    m_z = z_stream{};
    if (inflateInit2(&m_z, -MAX_WBITS) != Z_OK) return;  // raw deflate, no header
    m_inflating = true;
    m_deflateAt = m_base = m_fileAt = at;
  }

  /// `n` bytes at `at`; false past the end (or a broken deflate stream).
  bool read(std::uint64_t at, void* out, std::size_t n) {
    if (!m_inflating || at < m_deflateAt) {
      if (at + n > (m_inflating ? m_deflateAt : m_size)) return false;
      // From a window of the file: a seek drops the stream's buffer, and the walk reads a few bytes per element.
      if (at < m_windowAt || at + n > m_windowAt + m_raw.size()) {
        if (n > kWindow) {
          m_in.clear();
          m_in.seekg(static_cast<std::streamoff>(at));
          return static_cast<bool>(m_in.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
        }
        m_raw.resize(kWindow);
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(at));
        m_in.read(reinterpret_cast<char*>(m_raw.data()), static_cast<std::streamsize>(kWindow));
        m_raw.resize(static_cast<std::size_t>(std::max<std::streamsize>(m_in.gcount(), 0)));
        m_in.clear();  // a window cut short by the end is no fault
        m_windowAt = at;
        if (n > m_raw.size()) return false;
      }
      std::memcpy(out, m_raw.data() + (at - m_windowAt), n);
      return true;
    }
    if (!seekInflated(at)) return false;
    while (m_window.size() < n) {
      unsigned char chunk[4096];
      std::size_t const got = inflateSome(chunk, std::min(sizeof chunk, n - m_window.size()));
      if (got == 0) return false;
      m_window.insert(m_window.end(), chunk, chunk + got);
    }
    std::memcpy(out, m_window.data(), n);
    return true;
  }

  /// Up to `cap` bytes at `at`, 0 at the end; inflated bytes are consumed.
  std::size_t readSome(std::uint64_t at, unsigned char* out, std::size_t cap) {
    if (!m_inflating || at < m_deflateAt) {
      std::uint64_t const end = m_inflating ? m_deflateAt : m_size;
      if (at >= end) return 0;
      std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, end - at));
      return read(at, out, n) ? n : 0;
    }
    if (!seekInflated(at)) return 0;
    if (!m_window.empty()) {
      std::size_t const n = std::min(cap, m_window.size());
      std::memcpy(out, m_window.data(), n);
      m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(n));
      m_base += n;
      return n;
    }
    std::size_t const n = inflateSome(out, cap);
    m_base += n;
    return n;
  }

  static std::uint16_t u16(unsigned char const* b, bool big) {
    return big ? std::uint16_t(b[0] << 8 | b[1]) : std::uint16_t(b[1] << 8 | b[0]);
  }
  static std::uint32_t u32(unsigned char const* b, bool big) {
    return big ? std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]
               : std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
  }

private:
  /// Makes the window start at `at`, inflating and dropping what lies before it.
  bool seekInflated(std::uint64_t at) {
    if (at < m_base) {
      m_behind = true;  // dropped already: the walk cannot go on from here
      return false;
    }
    std::size_t const drop = static_cast<std::size_t>(std::min<std::uint64_t>(at - m_base, m_window.size()));
    m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(drop));
    m_base += drop;
    while (m_base < at) {
      unsigned char chunk[16384];
      std::size_t const got = inflateSome(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, at - m_base)));
      if (got == 0) return false;
      m_base += got;
    }
    return true;
  }

  std::size_t inflateSome(unsigned char* out, std::size_t cap) {
    if (m_ended) return 0;
    m_z.next_out = out;
    m_z.avail_out = static_cast<uInt>(cap);
    while (m_z.avail_out == cap) {
      if (m_z.avail_in == 0) {
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(m_fileAt));
        m_in.read(reinterpret_cast<char*>(m_input), sizeof m_input);
        std::streamsize const got = m_in.gcount();
        if (got <= 0) {
          // All input is in, but the stream may still hold output (its last block, when the previous call
          // filled the caller's buffer exactly): only an inflate without input says whether it ended.
          m_z.next_in = m_input;
          m_z.avail_in = 0;
          int const rc = inflate(&m_z, Z_NO_FLUSH);
          if (rc == Z_OK && m_z.avail_out != cap) break;
          m_ended = true;
          m_broken = rc != Z_STREAM_END;  // else cut short
          break;
        }
        m_fileAt += static_cast<std::uint64_t>(got);
        m_z.next_in = m_input;
        m_z.avail_in = static_cast<uInt>(got);
      }
      int const rc = inflate(&m_z, Z_NO_FLUSH);
      if (rc != Z_OK) {
        m_ended = true;  // the end of the stream, or a fault in it: nothing follows either way
        m_broken = rc != Z_STREAM_END;
        break;
      }
    }
    return cap - m_z.avail_out;
  }

  static constexpr std::size_t kWindow = 1 << 16;
  std::ifstream m_in;
  std::vector<unsigned char> m_raw;  ///< the file's bytes from m_windowAt on
  std::uint64_t m_windowAt = 0;
  std::uint64_t m_size = 0;
  bool m_inflating = false, m_ended = false, m_behind = false, m_broken = false;
  z_stream m_z{};
  unsigned char m_input[16384];
  std::uint64_t m_deflateAt = 0, m_fileAt = 0, m_base = 0;
  std::vector<unsigned char> m_window;  ///< inflated bytes from m_base on
};

bool isVrText(unsigned char const* b) { return b[0] >= 'A' && b[0] <= 'Z' && b[1] >= 'A' && b[1] <= 'Z'; }

/// The value representation as the library reads it from two bytes of an explicit VR header, which decides
/// the size of the length field: its own table, unknown capital pairs with 4 bytes, anything else with 2.
struct Vr {
  DcmVR vr;
  explicit Vr(unsigned char const* b) {
    char const name[3] = {char(b[0]), char(b[1]), '\0'};
    vr.setVR(name);
  }
  bool standard() const { return vr.isStandard(); }
  /// Not standard, but a name of the library's own table (internal readings the walk does not follow).
  bool libraryOwn() const { return !standard() && vr.getEVR() != EVR_UNKNOWN && vr.getEVR() != EVR_UNKNOWN2B; }
  bool longLength() const { return vr.usesExtendedLengthEncoding(); }
  bool is(DcmEVR e) const { return vr.getEVR() == e; }
  /// Read by the library as a sequence of implicit VR little endian items when its length is undefined.
  bool unknownContent() const { return is(EVR_UN) || is(EVR_UNKNOWN) || is(EVR_UNKNOWN2B); }
};

}  // namespace

SequenceWalk walkSequences(std::string const& path, int limit, std::function<bool()> const& cancelled) {
  SequenceWalk walk;
  Source file(path);
  if (!file.good()) return walk;
  unsigned char head[12];
  // The file meta group: after the preamble and "DICM", or at the start of a file without them, wherever the
  // first tag is of group 0002 (in either byte order, as the library looks).
  std::uint64_t pos = 0;
  if (file.read(128, head, 4) && std::memcmp(head, "DICM", 4) == 0) pos = 132;
  std::uint64_t const metaStart = pos;
  bool inMeta = file.read(pos, head, 2) && ((head[0] == 2 && head[1] == 0) || (head[0] == 0 && head[1] == 2));
  bool const meta = inMeta;
  // The library guesses the meta group's own encoding from its first element: only explicit VR little endian
  // (a group 0002 tag in that order and a VR of the standard) is surely read alike.
  if (inMeta && (head[0] != 2 || !file.read(pos, head, 6) || !Vr(head + 4).standard())) {
    walk.unfollowable = true;
    return walk;
  }
  // The meta group ends where its length (0002,0000), when it comes first, says, at the first element that
  // reaches it (whatever the groups inside); without it, at the first tag of another group.
  std::uint64_t metaEnd = 0;
  bool metaByLength = false;
  if (inMeta && file.read(pos, head, 12) && Source::u16(head, false) == 0x0002 && Source::u16(head + 2, false) == 0) {
    std::uint16_t const length = Source::u16(head + 6, false);
    if (!Vr(head + 4).is(EVR_UL) || (length != 0 && length < 4)) {
      walk.unfollowable = true;  // the library fails on it, or reads it as another type
      return walk;
    }
    // In the library's 32-bit arithmetic: a sum that wraps ends the group early, one that makes the undefined
    // length leaves it to the group numbers.
    std::uint32_t const total = Source::u32(head + 8, false) + 8u + length;
    if (length > 0 && total != kUndefined) {
      metaByLength = true;
      metaEnd = metaStart + total;
    }
  }
  bool syntaxSeen = false;     ///< a (0002,0010) was read: the library keeps the first
  std::string transferSyntax;  ///< without padding, as the library compares it

  // The data set's encoding: from the transfer syntax in the meta group, else guessed from the first element
  // (as the library guesses too, but not surely alike).
  bool explicitVr = true, big = false, sure = meta, deflated = false;
  if (!meta && file.read(pos, head, 6)) explicitVr = isVrText(head + 4);
  std::uint64_t deflateAt = 0;

  std::vector<Container> open;
  int depth = 0, implicitDepth = 0;
  struct {
    std::uint64_t rows = 0, columns = 0, samples = 1, bitsAllocated = 0, frames = 1;
  } image;
  auto pop = [&] {
    if (open.back().sequence) --depth;
    if (open.back().implicit) --implicitDepth;
    open.pop_back();
  };
  auto unsure = [&] {
    if (inMeta) {
      // The data set's encoding is not known yet: its items cannot be counted as the library reads them.
      walk.unfollowable = true;
      return walk;
    }
    walk.walkedToEnd = false;
    walk.valuePastEnd = deflated;  // values past this point are not checked against the end
    ItemTagCount const count = countItemTags(path, deflated ? std::optional<std::uint64_t>(deflateAt) : std::nullopt,
                                             std::uint64_t(limit), cancelled);
    walk.itemTags = static_cast<int>(std::min<std::uint64_t>(count.total(), std::uint64_t(limit)));
    return walk;
  };
  for (std::uint64_t elements = 0;; ++elements) {
    if (cancelled && elements % 4096 == 0 && cancelled()) {
      walk.cancelled = true;
      return walk;
    }
    while (!open.empty() && !open.back().undefined && pos >= open.back().end) pop();
    if (inMeta && open.empty()) {
      bool const more = metaByLength ? pos < metaEnd
                                     : file.read(pos, head, 2) && ((head[0] == 2 && head[1] == 0) || (head[0] == 0 && head[1] == 2));
      if (!more) {
        // The meta group is over: the transfer syntax decides the rest, as the library's table says.
        inMeta = false;
        DcmXfer const xfer(syntaxSeen ? transferSyntax.c_str() : "");
        if (!syntaxSeen || xfer.getXfer() == EXS_Unknown) {
          sure = false;  // the library guesses the encoding from the first element, as the walk does
          if (file.read(pos, head, 6)) explicitVr = isVrText(head + 4);
        } else {
          explicitVr = xfer.isExplicitVR();
          big = xfer.getByteOrder() == EBO_BigEndian;
          if (xfer.getStreamCompression() != ESC_none) {
            deflated = walk.deflated = true;
            deflateAt = pos;
            file.inflateFrom(pos);
          }
        }
      }
    }
    if (!file.read(pos, head, 8)) {  // the end of the data
      // The library reads the values of a deflated data set into memory as their lengths say.
      walk.valuePastEnd = deflated && file.endsBefore(pos);
      break;
    }
    bool const b = inMeta || implicitDepth > 0 ? false : big;
    std::uint16_t const group = Source::u16(head, b), element = Source::u16(head + 2, b);
    if (group == 0xFFFE) {
      std::uint32_t const length = Source::u32(head + 4, b);
      pos += 8;
      if (element == 0xE000) {
        if (!open.empty() && open.back().pixels && open.back().sequence) {
          if (length == kUndefined) return unsure();
          // A fragment of encapsulated pixel data: bytes, however they look.
          if (deflated) walk.pixelBytes += length;
          pos += length;
          continue;
        }
        open.push_back({false, length == kUndefined, pos + (length == kUndefined ? 0 : length)});
      } else if (element == 0xE00D || element == 0xE0DD) {
        // Closes the innermost open item (E00D) or sequence (E0DD) of undefined length and what it holds.
        bool const sequence = element == 0xE0DD;
        while (!open.empty()) {
          Container const c = open.back();
          pop();
          if (c.sequence == sequence && c.undefined) break;
        }
      } else {
        return unsure();
      }
      continue;
    }
    bool const explicitHere = (inMeta || explicitVr) && implicitDepth == 0;
    std::uint32_t length = 0;
    std::uint64_t header = 8;
    bool sequence = false, implicitItems = false, pixels = false;
    if (explicitHere) {
      Vr const vr(head + 4);
      // Outside the meta group an unknown VR is left to the item count: the library may read what follows
      // otherwise. In the meta group its length field is read as the library reads it.
      if (!vr.standard() && (!inMeta || vr.libraryOwn())) return unsure();
      if (vr.longLength()) {
        if (!file.read(pos, head, 12)) break;
        length = Source::u32(head + 8, b);
        header = 12;
      } else {
        length = Source::u16(head + 6, b);
      }
      implicitItems = length == kUndefined && vr.unknownContent();
      pixels = length == kUndefined && !implicitItems && group == 0x7FE0 && element == 0x0010;
      sequence = vr.is(EVR_SQ) || implicitItems || pixels;
    } else {
      length = Source::u32(head + 4, b);
      sequence = length == kUndefined;
      pixels = sequence && group == 0x7FE0 && element == 0x0010;
      unsigned char first[4];
      // Without VRs a sequence of defined length shows by its first item.
      if (!sequence && length >= 8 && file.read(pos + header, first, 4))
        sequence = Source::u16(first, b) == 0xFFFE && Source::u16(first + 2, b) == 0xE000;
    }
    pos += header;
    if (inMeta && group == 0x0002 && element == 0x0010 && (sequence || !open.empty() || !syntaxSeen)) {
      // The library looks for the transfer syntax into the meta group's sequences too, and casts what it
      // finds: only a first one of VR UI at the top level is read alike.
      if (sequence || !open.empty() || !Vr(head + 4).is(EVR_UI)) {
        walk.unfollowable = true;
        return walk;
      }
      syntaxSeen = true;
      // Its white space is dropped wherever it stands, and the value ends at its first NUL.
      bool ended = false;
      for (std::uint32_t done = 0; done < length && !ended;) {
        unsigned char chunk[4096];
        std::size_t const n = std::min<std::size_t>(sizeof chunk, length - done);
        if (!file.read(pos + done, chunk, n)) break;
        for (std::size_t i = 0; i < n && !ended; ++i) {
          unsigned char const c = chunk[i];
          if (c == 0) ended = true;
          else if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
          else if (transferSyntax.size() <= kMaxSyntaxLength) transferSyntax.push_back(char(c));
        }
        done += static_cast<std::uint32_t>(n);
      }
    }
    if (sequence) {
      Container c{true, length == kUndefined, pos + (length == kUndefined ? 0 : length)};
      c.implicit = implicitItems;
      c.pixels = pixels;
      open.push_back(c);
      if (implicitItems) ++implicitDepth;
      if (++depth > walk.depth) walk.depth = depth;
      if (walk.depth > limit) return walk;
      continue;
    }
    if (length == kUndefined) return unsure();
    if (!inMeta && !deflated && open.empty() && group == 0x7FE0 && element == 0x0010) {
      walk.pixelValueAt = pos;
      walk.pixelValueBytes = length;
    }
    if (deflated) {
      // Held in memory whole by the library: the pixel data apart, as the import needs them. The float pixel
      // data (7FE0,0008/0009) are held too but never read: they count as other values.
      bool const pixelData = open.empty() && group == 0x7FE0 && element == 0x0010;
      (pixelData ? walk.pixelBytes : walk.valueBytes) += length;
      if (pixelData) {
        walk.inflatedPixelAt = pos - deflateAt;
        walk.inflatedPixelBytes = length;
      }
      if (walk.valueBytes > kMaxDeflatedHeaderBytes) return walk;  // refused whatever follows
      // The image's size, which bounds what its pixel data may hold.
      unsigned char value[16];
      if (open.empty() && group == 0x0028 && length <= sizeof value && file.read(pos, value, length)) {
        std::uint64_t const number = length >= 2 ? Source::u16(value, b) : 0;
        switch (element) {
          case 0x0002: image.samples = number; break;
          case 0x0010: image.rows = number; break;
          case 0x0011: image.columns = number; break;
          case 0x0100: image.bitsAllocated = number; break;
          case 0x0008: {  // Number of Frames: text
            std::uint64_t n = 0;
            bool digits = false;
            for (std::uint32_t i = 0; i < length; ++i)
              if (value[i] >= '0' && value[i] <= '9') {
                n = n * 10 + (value[i] - '0');
                digits = true;
              } else if (value[i] != ' ' && value[i] != '+' && value[i] != 0) {
                digits = false;
                break;
              }
            image.frames = digits ? n : 0;
            break;
          }
          default: break;
        }
      }
    }
    pos += length;
  }
  if (!sure || file.behind() || file.broken()) return unsure();
  walk.imageBytes = image.rows * image.columns * image.samples * ((image.bitsAllocated + 7) / 8) * image.frames;
  return walk;
}

int sequenceDepth(std::string const& path, int limit) { return walkSequences(path, limit, {}).depth; }

}  // namespace Tessarin::Dicom
