/*
 * Picks one frame's fragments out of encapsulated pixel data, joins them into a codestream,
 * compares its header with the image's layout and unpacks RLE. FragmentList walks the pixel
 * sequence once and borrows its items, so the sequence must outlive it; frameCodestream uses that
 * index to choose a run of items. checkCodestream then has to accept the bytes before decodeRle
 * sees them, because decodeRle takes the segment offsets as they stand. Failures are reported as
 * text, and an empty text means success.
 */
#include "Dicom/CompressedFrame.h"

#include "Dicom/ContainerWalk.h"

#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace Tessarin::Dicom {

namespace {

std::uint32_t le32(unsigned char const* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// An empty fragment succeeds with null data and length 0; a null item or a failed read returns
// false. The bytes stay owned by the item.
bool fragmentBytes(DcmPixelItem* item, unsigned char*& data, std::uint32_t& length) {
  if (!item) return false;
  length = item->getLength();
  data = nullptr;
  if (length == 0) return true;
  Uint8* p = nullptr;
  if (item->getUint8Array(p).bad() || !p) return false;
  data = p;
  return true;
}

bool startsJpeg(unsigned char const* data, std::uint32_t length) {
  return length >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

/// The JPEG or JPEG-LS frame header: precision, lines, samples per line, components.
struct JpegFrame {
  int precision = 0, height = 0, width = 0, components = 0;
};

// Walks the marker segments up to the frame header and returns an empty string once `out` is
// filled, else the reason. At the top of the loop `at` must stand on the 0xFF of a marker.
std::string readJpegFrame(std::vector<unsigned char> const& s, bool jpegLs, JpegFrame& out) {
  char const* const name = jpegLs ? "JPEG-LS" : "JPEG";
  if (!startsJpeg(s.data(), static_cast<std::uint32_t>(s.size())))
    return fmt::format("the {} codestream does not start with a start-of-image marker", name);
  std::size_t at = 2;
  while (at + 1 < s.size()) {
    if (s[at] != 0xFF) return fmt::format("the {} codestream holds no frame header before byte {}", name, at);
    unsigned char const marker = s[at + 1];
    at += 2;
    // Steps back one byte so that the second 0xFF can open the marker: of FF FF C0 the next pass
    // reads FF C0.
    if (marker == 0xFF) {  // fill byte
      --at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // markers without a length
    if (at + 2 > s.size()) break;
    // The length counts its own two bytes, so 2 is the smallest valid one and adding it to `at`
    // reaches the next marker.
    std::size_t const length = std::size_t(s[at]) << 8 | s[at + 1];
    if (length < 2 || at + length > s.size()) break;
    bool const sof = jpegLs ? marker == 0xF7
                            : (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC);
    if (sof) {
      if (length < 8) break;
      out.precision = s[at + 2];
      out.height = int(s[at + 3]) << 8 | s[at + 4];
      out.width = int(s[at + 5]) << 8 | s[at + 6];
      out.components = s[at + 7];
      return {};
    }
    if (marker == 0xDA || marker == 0xD9)  // scan data or the end before any frame header
      return fmt::format("the {} codestream starts a scan before its frame header", name);
    at += length;
  }
  return fmt::format("the {} codestream ends before its frame header", name);
}

}  // namespace

Codec codecOf(E_TransferSyntax xfer) {
  switch (xfer) {
    case EXS_RLELossless: return Codec::Rle;
    case EXS_JPEGLSLossless:
    case EXS_JPEGLSLossy: return Codec::JpegLs;
    // The processes the JPEG decoder reads: baseline, extended, spectral selection, progressive, lossless.
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess2_4:
    case EXS_JPEGProcess6_8:
    case EXS_JPEGProcess10_12:
    case EXS_JPEGProcess14:
    case EXS_JPEGProcess14SV1: return Codec::Jpeg;
    default: return Codec::Unsupported;
  }
}

// Item 0 is the offset table, so m_offsets[k] belongs to item k + 1. Each item has 8 bytes of tag
// and length before its value: after a first fragment of 100 bytes the second starts at 108. An
// object that is no pixel item is kept as null, which holds the indices in step.
FragmentList::FragmentList(DcmPixelSequence& fragments) : m_source(&fragments) {
  std::uint64_t position = 0;  // from the first fragment's item tag on
  for (DcmObject* o = nextIn(fragments, nullptr); o; o = nextIn(fragments, o)) {
    auto* item = dynamic_cast<DcmPixelItem*>(o);
    m_items.push_back(item);
    if (m_items.size() == 1) continue;  // the offset table
    m_offsets.push_back(position);
    position += 8 + (item ? item->getLength() : 0);
  }
}

DcmPixelItem* FragmentList::item(std::size_t index) const { return index < m_items.size() ? m_items[index] : nullptr; }

// Scans the fragments once and keeps the result, also when an unreadable one cuts the scan short;
// m_readableEnd is the index after the last item that could be read.
std::vector<unsigned long> const& FragmentList::codestreamStarts() {
  if (m_startsKnown) return m_starts;
  m_startsKnown = true;
  unsigned char* data = nullptr;
  std::uint32_t length = 0;
  for (std::size_t i = 1; i < m_items.size(); ++i) {
    if (!fragmentBytes(m_items[i], data, length)) {
      m_readableEnd = i;  // no frame goes past an unreadable fragment
      return m_starts;
    }
    if (startsJpeg(data, length)) m_starts.push_back(static_cast<unsigned long>(i));
  }
  m_readableEnd = m_items.size();
  return m_starts;
}

// Tries the fragment count first, then the offset table, then the codestream starts. `frame`
// counts from 0 and must be below layout.frames. On failure `why` is set, the result is empty and
// firstFragment keeps its value.
std::vector<unsigned char> frameCodestream(FragmentList& fragments, Codec codec, FrameLayout const& layout, int frame,
                                           std::uint32_t& firstFragment, std::string& why) {
  std::size_t const items = fragments.size();
  std::vector<unsigned char> out;
  if (items < 2) {
    why = "the encapsulated pixel data hold no fragment";
    return out;
  }
  unsigned long const count = static_cast<unsigned long>(items - 1);  // after the offset table
  unsigned long first = 0, last = 0;                                  // item indices, inclusive
  unsigned char* data = nullptr;
  std::uint32_t length = 0;
  if (count == layout.frames) {
    first = last = static_cast<unsigned long>(frame) + 1;
  } else if (layout.frames == 1) {
    first = 1;
    last = count;
  } else if (fragmentBytes(fragments.item(0), data, length) && length == 4 * layout.frames) {
    // The offset table: each frame's first byte, from the first fragment's item tag on.
    std::uint64_t const begin = le32(data + 4 * frame);
    std::uint64_t const end = frame + 1 < static_cast<int>(layout.frames) ? le32(data + 4 * (frame + 1)) : UINT64_MAX;
    std::vector<std::uint64_t> const& offsets = fragments.offsets();  // ascending
    auto const at = std::lower_bound(offsets.begin(), offsets.end(), begin);
    // An entry must name the exact start of a fragment. With fragments at 0, 108 and 166 and table
    // entries 0 and 166, frame 0 finds positions 0 and 2, which make it items 1 to 2.
    if (at != offsets.end() && *at == begin && begin < end) {
      first = static_cast<unsigned long>(at - offsets.begin()) + 1;
      last = static_cast<unsigned long>(std::lower_bound(at, offsets.end(), end) - offsets.begin());
    }
  } else if (codec != Codec::Rle) {
    // No table: a frame starts with the fragment that starts a codestream.
    std::vector<unsigned long> const& starts = fragments.codestreamStarts();
    // With starts 1 and 3 and a readable end of 6, frame 0 takes items 1 to 2 and frame 1 takes
    // items 3 to 5.
    if (static_cast<std::size_t>(frame) < starts.size()) {
      first = starts[frame];
      last = static_cast<unsigned long>(
          (static_cast<std::size_t>(frame) + 1 < starts.size() ? starts[frame + 1] : fragments.readableEnd()) - 1);
    }
  }
  // Item 0 is the offset table, so 0 can stand for "not found". RLE frames cut into several
  // fragments without a table of matching length end here, since no marker shows where one starts.
  if (!first || !last || last < first) {
    why = fmt::format("cannot tell the fragments of frame {} among the {} of the pixel data", frame, count);
    return out;
  }
  for (unsigned long i = first; i <= last; ++i) {
    if (!fragmentBytes(fragments.item(i), data, length)) {
      why = fmt::format("fragment {} of the pixel data cannot be read", i);
      out.clear();
      return out;
    }
    out.insert(out.end(), data, data + length);
  }
  firstFragment = static_cast<std::uint32_t>(first);
  return out;
}

std::string checkCodestream(Codec codec, std::vector<unsigned char> const& s, FrameLayout const& layout) {
  if (codec == Codec::Rle) {
    if (s.size() < 64) return fmt::format("the RLE header is cut short ({} of 64 bytes)", s.size());
    std::uint32_t const segments = le32(s.data());
    std::uint32_t const needed = layout.samples * (layout.bitsAllocated / 8);
    if (segments != needed)
      return fmt::format("the RLE header lists {} segments; {} samples of {} bits need {}", segments, layout.samples,
                         layout.bitsAllocated, needed);
    // The bytes one segment must decode to. At 64 bytes out for one byte in, a plane of 512 x 512
    // needs a segment of at least 4096.
    std::uint64_t const plane = std::uint64_t(layout.rows) * layout.columns;
    for (std::uint32_t k = 0; k < segments; ++k) {
      // Entry 0 of the header is the segment count, so segment k has its offset in entry k + 1; it
      // ends where the next begins, the last one at the end of the data.
      std::uint64_t const begin = le32(s.data() + 4 * (k + 1));
      std::uint64_t const end = k + 1 < segments ? le32(s.data() + 4 * (k + 2)) : s.size();
      if (begin < 64 || begin >= end || end > s.size())
        return fmt::format("RLE segment {} lies at bytes {} to {} of a frame of {}", k + 1, begin, end, s.size());
      // A run of two bytes makes at most 128: a shorter segment cannot fill the plane.
      if ((end - begin) * 64 < plane)
        return fmt::format("RLE segment {} of {} bytes cannot decode to the {} x {} pixels of Rows and Columns", k + 1,
                           end - begin, layout.columns, layout.rows);
    }
    return {};
  }
  JpegFrame f;
  if (std::string why = readJpegFrame(s, codec == Codec::JpegLs, f); !why.empty()) return why;
  char const* const name = codec == Codec::JpegLs ? "JPEG-LS" : "JPEG";
  if (std::uint32_t(f.width) != layout.columns || std::uint32_t(f.height) != layout.rows)
    return fmt::format("the {} frame is {} x {} pixels; Columns and Rows say {} x {}", name, f.width, f.height,
                       layout.columns, layout.rows);
  if (std::uint32_t(f.components) != layout.samples)
    return fmt::format("the {} frame has {} components; Samples per Pixel says {}", name, f.components,
                       layout.samples);
  if (f.precision < 2 || std::uint32_t(f.precision) > layout.bitsAllocated)
    return fmt::format("the {} frame has {} bits per sample; Bits Allocated is {}", name, f.precision,
                       layout.bitsAllocated);
  return {};
}

// `out` must hold rows x columns x samples x bytes per sample. On failure it keeps whatever was
// decoded up to then.
std::string decodeRle(std::vector<unsigned char> const& s, FrameLayout const& layout, unsigned char* out) {
  std::uint32_t const bytes = layout.bitsAllocated / 8;
  std::uint32_t const segments = layout.samples * bytes;
  std::size_t const plane = std::size_t(layout.rows) * layout.columns;
  // Each segment fills one byte position of every pixel. With 3 samples of 16 bits the stride is
  // 6, and segments 0 to 5 begin at bytes 1, 0, 3, 2, 5 and 4.
  std::size_t const stride = std::size_t(layout.samples) * bytes;
  for (std::uint32_t k = 0; k < segments; ++k) {
    std::size_t at = le32(s.data() + 4 * (k + 1));
    std::size_t const end = k + 1 < segments ? le32(s.data() + 4 * (k + 2)) : s.size();
    // Segments run from the most significant byte of the first sample; the image is little endian.
    unsigned char* dst = out + (k / bytes) * bytes + (bytes - 1 - k % bytes);
    std::size_t done = 0;
    while (done < plane) {
      if (at >= end)
        return fmt::format("RLE segment {} ends after {} of its {} bytes", k + 1, done, plane);
      auto const n = static_cast<signed char>(s[at++]);
      if (n == -128) continue;
      // A count of 2 copies the next 3 bytes, a count of -2 repeats the next byte 3 times.
      std::size_t const run = n >= 0 ? std::size_t(n) + 1 : std::size_t(1 - n);
      if (n >= 0 ? at + run > end : at >= end)
        return fmt::format("RLE segment {} ends after {} of its {} bytes", k + 1, done, plane);
      // Tested before the copy, so that the writes stay within the plane.
      if (done + run > plane)
        return fmt::format("a run of RLE segment {} goes past the {} bytes of the frame", k + 1, plane);
      for (std::size_t i = 0; i < run; ++i) dst[(done + i) * stride] = n >= 0 ? s[at + i] : s[at];
      at += n >= 0 ? run : 1;
      done += run;
    }
    // An encoder pads a segment to an even length, no more: what else follows the plane belongs to nothing.
    if (end - at > 1)
      return fmt::format("RLE segment {} goes on for {} bytes past the {} bytes of its plane", k + 1, end - at, plane);
  }
  return {};
}

}  // namespace Tessarin::Dicom
