#include "Dicom/SequenceDepth.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace Tessarin::Dicom {

namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;

struct Container {
  bool sequence;        ///< a sequence, else an item
  bool undefined;       ///< ends with a delimiter, else at `end`
  std::uint64_t end;
};

class Walker {
public:
  explicit Walker(std::string const& path) : m_in(path, std::ios::binary) {
    if (!m_in) return;
    m_in.seekg(0, std::ios::end);
    m_size = static_cast<std::uint64_t>(m_in.tellg());
  }
  bool good() const { return static_cast<bool>(m_in); }
  std::uint64_t size() const { return m_size; }

  bool read(std::uint64_t at, void* out, std::size_t n) {
    if (at + n > m_size) return false;
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(m_in.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
  }
  static std::uint16_t u16(unsigned char const* b, bool big) {
    return big ? std::uint16_t(b[0] << 8 | b[1]) : std::uint16_t(b[1] << 8 | b[0]);
  }
  static std::uint32_t u32(unsigned char const* b, bool big) {
    return big ? std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]
               : std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
  }

private:
  std::ifstream m_in;
  std::uint64_t m_size = 0;
};

bool isVrText(unsigned char const* b) { return b[0] >= 'A' && b[0] <= 'Z' && b[1] >= 'A' && b[1] <= 'Z'; }

bool hasLongLength(unsigned char const* vr) {
  static char const* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (char const* v : kLong)
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

}  // namespace

int sequenceDepth(std::string const& path, int limit) {
  Walker file(path);
  if (!file.good()) return 0;
  std::uint64_t pos = 0;
  unsigned char head[12];
  bool meta = false;
  if (file.read(128, head, 4) && std::memcmp(head, "DICM", 4) == 0) {
    pos = 132;
    meta = true;
  }
  // The data set's encoding: from the transfer syntax in the meta group, else guessed from the first element.
  bool explicitVr = true, big = false;
  if (!meta && file.read(0, head, 6)) explicitVr = isVrText(head + 4);
  std::string transferSyntax;
  bool inMeta = meta;

  std::vector<Container> open;
  int depth = 0, deepest = 0;
  while (pos + 8 <= file.size()) {
    while (!open.empty() && !open.back().undefined && pos >= open.back().end) {
      if (open.back().sequence) --depth;
      open.pop_back();
    }
    if (!file.read(pos, head, 8)) break;
    if (inMeta && Walker::u16(head, false) != 0x0002) {
      // The meta group (explicit VR little endian) is over: the transfer syntax decides the rest.
      inMeta = false;
      if (transferSyntax == "1.2.840.10008.1.2") explicitVr = false;
      else if (transferSyntax == "1.2.840.10008.1.2.2") big = true;
      else if (transferSyntax == "1.2.840.10008.1.2.1.99") break;  // deflated: nothing to walk
    }
    bool const b = inMeta ? false : big;
    std::uint16_t const group = Walker::u16(head, b), element = Walker::u16(head + 2, b);
    if (group == 0xFFFE) {
      std::uint32_t const length = Walker::u32(head + 4, b);
      pos += 8;
      if (element == 0xE000) {
        open.push_back({false, length == kUndefined, pos + (length == kUndefined ? 0 : length)});
      } else if (element == 0xE00D || element == 0xE0DD) {
        // Closes the innermost open item (E00D) or sequence (E0DD) of undefined length and what it holds.
        bool const sequence = element == 0xE0DD;
        while (!open.empty()) {
          Container const c = open.back();
          open.pop_back();
          if (c.sequence) --depth;
          if (c.sequence == sequence && c.undefined) break;
        }
      } else {
        break;
      }
      continue;
    }
    bool const explicitHere = inMeta || explicitVr;
    std::uint32_t length = 0;
    std::uint64_t header = 8;
    bool sequence = false;
    if (explicitHere) {
      if (!isVrText(head + 4)) break;
      if (hasLongLength(head + 4)) {
        if (!file.read(pos, head, 12)) break;
        length = Walker::u32(head + 8, b);
        header = 12;
      } else {
        length = Walker::u16(head + 6, b);
      }
      bool const sq = head[4] == 'S' && head[5] == 'Q';
      bool const un = head[4] == 'U' && head[5] == 'N';
      sequence = sq || (length == kUndefined && (un || (group == 0x7FE0 && element == 0x0010)));
    } else {
      length = Walker::u32(head + 4, b);
      sequence = length == kUndefined;
      unsigned char first[4];
      // Without VRs a sequence of defined length shows by its first item.
      if (!sequence && length >= 8 && file.read(pos + header, first, 4))
        sequence = Walker::u16(first, b) == 0xFFFE && Walker::u16(first + 2, b) == 0xE000;
    }
    pos += header;
    if (sequence) {
      open.push_back({true, length == kUndefined, pos + (length == kUndefined ? 0 : length)});
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
      continue;
    }
    if (length == kUndefined) break;
    if (inMeta && group == 0x0002 && element == 0x0010 && length <= 64) {
      std::array<char, 64> text{};
      if (!file.read(pos, text.data(), length)) break;
      transferSyntax.assign(text.data(), length);
      while (!transferSyntax.empty() && (transferSyntax.back() == '\0' || transferSyntax.back() == ' '))
        transferSyntax.pop_back();
    }
    pos += length;
  }
  return deepest;
}

}  // namespace Tessarin::Dicom
