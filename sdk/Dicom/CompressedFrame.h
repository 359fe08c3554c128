#pragma once
// One frame of encapsulated pixel data (RLE, JPEG, JPEG-LS) held to the data set's header before anything is
// allocated for it: the codestream's own header (the RLE segment table, the JPEG or JPEG-LS frame header) must
// say the header's Rows, Columns and Samples per Pixel and a precision that Bits Allocated holds, and an RLE
// segment must be long enough to decode to the frame at all. RLE frames are decoded here, so that a segment cut
// short or a run past the frame's end is refused rather than leaving part of the frame unset.
// Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <string>
#include <vector>

class DcmPixelItem;
class DcmPixelSequence;

namespace Tessarin::Dicom {

struct FrameLayout {
  std::uint32_t rows = 0, columns = 0, samples = 1, bitsAllocated = 0;
  std::uint32_t frames = 1;
  std::uint64_t frameBytes() const { return std::uint64_t(rows) * columns * samples * (bitsAllocated / 8); }
};

enum class Codec { Unsupported, Rle, Jpeg, JpegLs };
Codec codecOf(E_TransferSyntax xfer);

/// The items of a pixel sequence, listed once in the library's own order (the offset table is item 0), with each
/// fragment's offset from the first fragment's item tag: the library reaches an item by index from the start of
/// its list, so looking up each frame's fragments through it is quadratic in the fragments.
class FragmentList {
public:
  explicit FragmentList(DcmPixelSequence& fragments);
  DcmPixelSequence const* source() const { return m_source; }
  std::size_t size() const { return m_items.size(); }
  /// Item `index`, or null.
  DcmPixelItem* item(std::size_t index) const;
  /// Offsets of items 1, 2, ... (ascending).
  std::vector<std::uint64_t> const& offsets() const { return m_offsets; }
  /// The items that start a JPEG codestream, in order, up to the first unreadable one (found once).
  std::vector<unsigned long> const& codestreamStarts();
  /// The first unreadable item past the starts (the item count when none); after codestreamStarts.
  std::size_t readableEnd() const { return m_readableEnd; }

private:
  DcmPixelSequence const* m_source;
  std::vector<DcmPixelItem*> m_items;
  std::vector<std::uint64_t> m_offsets;
  std::vector<unsigned long> m_starts;
  std::size_t m_readableEnd = 0;
  bool m_startsKnown = false;
};

/// The codestream of frame `frame`, its fragments joined; `firstFragment` is the index of its first item in
/// the pixel sequence (the offset table is item 0). Empty, with `why`, when its fragments cannot be told.
std::vector<unsigned char> frameCodestream(FragmentList& fragments, Codec codec, FrameLayout const& layout, int frame,
                                           std::uint32_t& firstFragment, std::string& why);

/// Why the codestream's own header disagrees with the layout, or nothing.
std::string checkCodestream(Codec codec, std::vector<unsigned char> const& codestream, FrameLayout const& layout);

/// Decodes an RLE frame into `out` (layout.frameBytes() bytes, samples interleaved, little endian); why it
/// cannot, or nothing. Every segment must fill its plane exactly.
std::string decodeRle(std::vector<unsigned char> const& codestream, FrameLayout const& layout, unsigned char* out);

}  // namespace Tessarin::Dicom
