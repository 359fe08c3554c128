#pragma once
// Hostile DICOM files for the import's guards, shared by the import tests, the command-line tests and the fuzz
// seeds: pixel data written as a sequence that nests deep inside items of defined length (in each encoding and
// byte order), a directory whose record type makes the DICOM library throw, deflated pixel data or values far
// larger than the image, and compressed frames that disagree with the data set's header.
#include "support/DicomFixture.h"
#include "support/DicomNesting.h"

#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tessarin::test {

/// The acquisition attributes an X-ray loader needs, so that what is refused is the pixel data alone.
inline void xrayGeometry(DicomFixture& f) {
  f.set(DCM_DistanceSourceToDetector, "1000").set(DCM_DistanceSourceToPatient, "500")
      .set(DCM_ImagerPixelSpacing, "0.5\\0.5").set(DCM_PositionerPrimaryAngle, "0");
}

// ---- Pixel data as a sequence ----------------------------------------------------------------------------

enum class Encoding { ExplicitLittle, ImplicitLittle, ExplicitBig, Deflated };

inline char const* encodingName(Encoding e) {
  switch (e) {
    case Encoding::ExplicitLittle: return "explicit";
    case Encoding::ImplicitLittle: return "implicit";
    case Encoding::ExplicitBig: return "big-endian";
    case Encoding::Deflated: return "deflated";
  }
  return "";
}

struct PixelSequenceNesting {
  int depth = 20000;
  Encoding encoding = Encoding::ExplicitLittle;
  bool inItem = false;      ///< the pixel data inside an item of an ordinary sequence, else at the top level
  bool definedInner = true; ///< the nested sequences and items of defined length, else undefined
};

namespace detail {

class Writer {
public:
  Writer(bool explicitVr, bool big) : m_explicit(explicitVr), m_big(big) {}
  std::string bytes;
  void u16(std::uint32_t v) {
    bytes += m_big ? std::string{char(v >> 8 & 0xFF), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8 & 0xFF)};
  }
  void u32(std::uint32_t v) {
    if (m_big) for (int i = 3; i >= 0; --i) bytes += char(v >> (8 * i) & 0xFF);
    else for (int i = 0; i < 4; ++i) bytes += char(v >> (8 * i) & 0xFF);
  }
  void sequence(std::uint16_t g, std::uint16_t e, std::uint32_t length) {
    u16(g), u16(e);
    if (m_explicit) bytes += std::string("SQ\0\0", 4);
    u32(length);
  }
  void item(std::uint32_t length) { u16(0xFFFE), u16(0xE000), u32(length); }
  void itemEnd() { u16(0xFFFE), u16(0xE00D), u32(0); }
  void sequenceEnd() { u16(0xFFFE), u16(0xE0DD), u32(0); }
  std::uint32_t sequenceHeader() const { return m_explicit ? 12 : 8; }

private:
  bool m_explicit, m_big;
};

inline std::string slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// The fixture's file split into its meta group and its data set (inflated when deflated).
inline std::pair<std::string, std::string> savedParts(DicomFixture& f, std::string const& scratch, E_TransferSyntax xfer) {
  if (!f.save(scratch, xfer)) throw std::runtime_error("cannot save " + scratch);
  std::string const bytes = slurp(scratch);
  std::size_t const metaEnd = 144 + u32(bytes, 140);
  std::string data = bytes.substr(metaEnd);
  if (xfer == EXS_DeflatedLittleEndianExplicit) data = rawDeflate(data, false);
  return {bytes.substr(0, metaEnd), data};
}

}  // namespace detail

/// An X-ray object whose (7FE0,0010) is a sequence of undefined length (VR SQ where the encoding has VRs) with
/// one item of defined length, inside which sequences nest `depth` deep: read as fragments, the item hides the
/// nesting; read as a sequence, as the library reads it, it holds every level.
inline std::string pixelSequenceNestingFile(PixelSequenceNesting const& n, std::string const& path) {
  DicomFixture f(kXaUid, 2, 2);
  xrayGeometry(f);
  f.remove(DCM_PixelData);
  // An image larger than the nesting's bytes: no bound on the pixel data's size refuses the file first.
  f.dataset().putAndInsertUint16(DCM_Rows, 1024);
  f.dataset().putAndInsertUint16(DCM_Columns, 1024);
  E_TransferSyntax const xfer = n.encoding == Encoding::ExplicitLittle ? EXS_LittleEndianExplicit
                                : n.encoding == Encoding::ImplicitLittle ? EXS_LittleEndianImplicit
                                : n.encoding == Encoding::ExplicitBig    ? EXS_BigEndianExplicit
                                                                         : EXS_DeflatedLittleEndianExplicit;
  auto [meta, data] = detail::savedParts(f, path, xfer);
  detail::Writer w(n.encoding != Encoding::ImplicitLittle, n.encoding == Encoding::ExplicitBig);
  constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
  std::uint16_t const innerGroup = 0x0008, innerElement = 0x1115;  // Referenced Series Sequence: SQ by dictionary
  std::uint32_t const level = w.sequenceHeader() + 8;              // a sequence and its one item
  std::uint32_t const inner = n.definedInner ? std::uint32_t(n.depth) * level : std::uint32_t(n.depth) * (level + 16);
  if (n.inItem) {
    w.sequence(0x0040, 0x0275, kUndefined);  // Request Attributes Sequence
    w.item(kUndefined);
  }
  w.sequence(0x7FE0, 0x0010, kUndefined);
  w.item(inner);
  for (int i = 0; i < n.depth; ++i) {
    std::uint32_t const below = std::uint32_t(n.depth - 1 - i) * level;
    w.sequence(innerGroup, innerElement, n.definedInner ? 8 + below : kUndefined);
    w.item(n.definedInner ? below : kUndefined);
  }
  if (!n.definedInner)
    for (int i = 0; i < n.depth; ++i) w.itemEnd(), w.sequenceEnd();
  w.sequenceEnd();
  if (n.inItem) w.itemEnd(), w.sequenceEnd();
  data += w.bytes;
  if (n.encoding == Encoding::Deflated) data = detail::rawDeflate(data, true);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << meta + data;
  return path;
}

// ---- A directory that makes the library throw --------------------------------------------------------------

/// A media directory whose record type (0004,1430) holds NULs and backslashes: the library's check of the
/// value, when it reads the record, throws std::out_of_range. In any encoding: a deflated data set hides the
/// sequence's tag from the file's bytes.
inline std::string throwingDirectoryFile(std::string const& path, E_TransferSyntax xfer = EXS_LittleEndianExplicit) {
  DcmFileFormat file;
  DcmDataset* ds = file.getDataset();
  ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.1.3.10");
  DcmItem* item = nullptr;
  ds->findOrCreateSequenceItem(DCM_DirectoryRecordSequence, item, -2);
  std::string const value("AA\\AA\\B\0B\\B\\\0\\\0ABA \0AB B \0  A\0BAAB ", 35);
  auto* type = new DcmCodeString(DcmTag(DCM_DirectoryRecordType));
  type->putString(value.data(), static_cast<Uint32>(value.size()));
  item->insert(type);
  file.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, "1.2.840.10008.1.3.10");
  if (file.saveFile(path.c_str(), xfer).bad()) throw std::runtime_error("cannot save " + path);
  return path;
}

// ---- Deflated values larger than the image -----------------------------------------------------------------

namespace detail {

/// Raw deflate of `head`, then `zeros` zero bytes, then `tail`, streamed (the zeros never in memory whole).
inline std::string deflateWithZeros(std::string const& head, std::uint64_t zeros, std::string const& tail) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  std::string packed;
  std::vector<char> block(1 << 20, 0), chunk(1 << 16);
  auto pump = [&](char const* in, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      packed.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(head.data(), head.size(), Z_NO_FLUSH);
  for (std::uint64_t done = 0; done < zeros; done += block.size())
    pump(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), zeros - done)), Z_NO_FLUSH);
  pump(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&z);
  return packed;
}

inline std::string le32Bytes(std::uint32_t v) { return u32Bytes(v); }

}  // namespace detail

enum class DeflatedExcess {
  PixelData,       ///< (7FE0,0010) of `bytes` under a 32 x 32 image of 16 bits
  FloatPixelData,  ///< a (7FE0,0008) of `bytes` beside the image's own pixel data
  PrivateValue     ///< a private OB value of `bytes`
};

/// A deflated X-ray object (32 x 32 pixels of 16 bits) with one value of `bytes` zeros, streamed through deflate.
inline std::string deflatedExcessFile(DeflatedExcess kind, std::uint32_t bytes, std::string const& path,
                                      std::string const& seriesUid = "1.2.3.4.5", int instance = 1) {
  DicomFixture f(kXaUid, 32, 32);
  xrayGeometry(f);
  f.set(DCM_SeriesInstanceUID, seriesUid).set(DCM_InstanceNumber, std::to_string(instance));
  std::string tail;
  std::string header;
  if (kind == DeflatedExcess::PixelData) {
    f.remove(DCM_PixelData);
    header = std::string("\xE0\x7F\x10\x00OW\0\0", 8) + detail::le32Bytes(bytes);
  } else {
    // Everything before the pixel data, then the value, then the image's own pixel data.
    DicomFixture pixels(kXaUid, 32, 32);
    f.remove(DCM_PixelData);
    auto const whole = detail::savedParts(pixels, path, EXS_DeflatedLittleEndianExplicit).second;
    tail = whole.substr(whole.find(std::string("\xE0\x7F\x10\x00OW", 6)));
    header = kind == DeflatedExcess::FloatPixelData ? std::string("\xE0\x7F\x08\x00OF\0\0", 8) + detail::le32Bytes(bytes)
                                                    : std::string("\x09\x00\x10\x10OB\0\0", 8) + detail::le32Bytes(bytes);
  }
  auto [meta, data] = detail::savedParts(f, path, EXS_DeflatedLittleEndianExplicit);
  if (kind == DeflatedExcess::PrivateValue) {
    // The private group goes in tag order, before Distance Source to Detector (0018,1110).
    std::size_t const at = data.find(std::string("\x18\x00\x10\x11" "DS", 6));
    std::string const before = data.substr(0, at), after = data.substr(at);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << meta + detail::deflateWithZeros(before + std::string("\x09\x00\x10\x00LO\x04\x00MAKR", 12) + header, bytes,
                                           after + tail);
    return path;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << meta + detail::deflateWithZeros(data + header, bytes, tail);
  return path;
}

// ---- Shallow objects of many items ------------------------------------------------------------------------

/// An X-ray object of 2 x 2 pixels whose private sequence (7FE1,1001), after the pixel data, holds `items` empty
/// items: of length 0 (8 bytes each) or of undefined length closed at once (16 bytes each). One level deep,
/// however many items.
inline std::string flatSequenceFile(std::string const& path, std::uint32_t items, bool undefinedItems = false) {
  DicomFixture f(kXaUid, 2, 2);
  xrayGeometry(f);
  if (!f.save(path)) throw std::runtime_error("cannot save " + path);
  std::string bytes("\xE1\x7F\x10\x00LO\x04\x00TEST\xE1\x7F\x01\x10SQ\0\0\xFF\xFF\xFF\xFF", 24);
  std::string const item = undefinedItems ? std::string("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF\xFE\xFF\x0D\xE0\0\0\0\0", 16)
                                          : std::string("\xFE\xFF\x00\xE0\0\0\0\0", 8);
  bytes.reserve(bytes.size() + item.size() * items + 8);
  for (std::uint32_t i = 0; i < items; ++i) bytes += item;
  bytes += std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  return path;
}

/// The 16-bit value of pixel i of itemTagPixelsFile: 0xFFFE and 0xE000 in turn, so that every four bytes of
/// the pixel data read as an item tag (FE FF 00 E0) whose length is the next one.
inline std::uint16_t itemTagPixel(std::size_t i) { return i % 2 ? 0xE000 : 0xFFFE; }

/// A valid X-ray object of `frames` frames of `side` x `side` pixels of 16 bits whose values are itemTagPixel.
inline std::string itemTagPixelsFile(std::string const& path, int frames, int side,
                                     E_TransferSyntax xfer = EXS_LittleEndianExplicit) {
  DicomFixture f(kXaUid, side, side, frames);
  xrayGeometry(f);
  std::vector<Uint16> pixels(std::size_t(frames) * side * side);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = itemTagPixel(i);
  f.dataset().putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  if (!f.save(path, xfer)) throw std::runtime_error("cannot save " + path);
  return path;
}

/// The fixture saved with its meta group rewritten in implicit VR little endian (the data set as its transfer
/// syntax says): the library reads such a group, guessing its encoding from its first element.
inline std::string implicitMetaFile(DicomFixture& f, std::string const& path) {
  auto [meta, data] = detail::savedParts(f, path, EXS_LittleEndianExplicit);
  std::string elements;
  for (std::size_t at = 132; at + 8 <= meta.size();) {
    std::string const tag = meta.substr(at, 4), vr = meta.substr(at + 4, 2);
    bool const wide = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT" || vr == "UC" || vr == "UR";
    std::uint32_t const length = wide ? detail::u32(meta, at + 8) : std::uint32_t(std::uint8_t(meta[at + 6]) | std::uint8_t(meta[at + 7]) << 8);
    std::size_t const header = wide ? 12 : 8;
    elements += tag + detail::u32Bytes(length) + meta.substr(at + header, length);
    at += header + length;
  }
  // (0002,0000) first: its value is the length of what follows it.
  std::string const rest = elements.substr(12);
  std::string const group = std::string("\x02\x00\x00\x00", 4) + detail::u32Bytes(4) + detail::u32Bytes(std::uint32_t(rest.size()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << meta.substr(0, 132) + group + rest + data;
  return path;
}

/// An X-ray object whose meta group's transfer syntax (0002,0010) is of VR UN and declares 3.75 GB in a file of a
/// few hundred bytes: the library loads the value it takes as the transfer syntax whole.
inline std::string hugeSyntaxFile(std::string const& path) {
  DicomFixture f(kXaUid, 2, 2);
  xrayGeometry(f);
  auto [meta, data] = detail::savedParts(f, path, EXS_LittleEndianExplicit);
  detail::replaceSyntaxElement(meta, std::string("\x02\x00\x10\x00UN\0\0", 8) + detail::u32Bytes(0xF0000000u) + "1.2");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << meta + data;
  return path;
}

// ---- Compressed frames ------------------------------------------------------------------------------------

/// Pixel values of a test image of `samples` samples: smooth, every value distinct enough to catch a shift.
inline std::uint32_t testSample(int x, int y, int c, int frame, std::uint32_t maxValue) {
  return (7u * std::uint32_t(x) + 13u * std::uint32_t(y) + 101u * std::uint32_t(c) + 37u * std::uint32_t(frame)) %
         (maxValue + 1);
}

/// An X-ray object of `frames` frames of `width` x `height`, `samples` samples of `bits` stored bits
/// (8 allocated up to 8 stored, else 16), samples interleaved.
inline DicomFixture imageFixture(int width, int height, int samples, int bits, int frames = 1) {
  DicomFixture f(kXaUid, width, height, frames);
  xrayGeometry(f);
  int const allocated = bits <= 8 ? 8 : 16;
  DcmDataset& ds = f.dataset();
  ds.putAndInsertUint16(DCM_BitsAllocated, Uint16(allocated));
  ds.putAndInsertUint16(DCM_BitsStored, Uint16(bits));
  ds.putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
  ds.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(samples));
  f.set(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2");
  if (samples == 3) ds.putAndInsertUint16(DCM_PlanarConfiguration, 0);
  std::uint32_t const maxValue = (1u << bits) - 1;
  std::size_t const n = std::size_t(width) * height * samples * frames;
  std::vector<Uint8> p8(n);
  std::vector<Uint16> p16(n);
  for (int k = 0; k < frames; ++k)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < samples; ++c) {
          std::size_t const i = ((std::size_t(k) * height + y) * width + x) * samples + c;
          p8[i] = Uint8(testSample(x, y, c, k, maxValue));
          p16[i] = Uint16(testSample(x, y, c, k, maxValue));
        }
  if (allocated == 8) ds.putAndInsertUint8Array(DCM_PixelData, p8.data(), static_cast<unsigned long>(n));
  else ds.putAndInsertUint16Array(DCM_PixelData, p16.data(), static_cast<unsigned long>(n));
  return f;
}

inline void registerEncoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    DJEncoderRegistration::registerCodecs();
    DJLSEncoderRegistration::registerCodecs();
  });
}

/// An RLE fragment of one plane of 8-bit samples per segment, each row as literal runs (as the format asks).
/// `after[s]`, when given, follows segment s's runs in place of its padding to an even length.
inline std::string rleFrame(std::vector<std::vector<std::uint8_t>> const& planes, int width,
                            std::vector<std::string> const& after = {}) {
  std::string header(64, '\0');
  detail::putU32(header, 0, std::uint32_t(planes.size()));
  std::string body;
  for (std::size_t s = 0; s < planes.size(); ++s) {
    detail::putU32(header, 4 * (s + 1), std::uint32_t(64 + body.size()));
    std::vector<std::uint8_t> const& p = planes[s];
    for (std::size_t row = 0; row < p.size(); row += std::size_t(width))
      for (std::size_t at = row; at < row + std::size_t(width);) {
        std::size_t const n = std::min<std::size_t>(128, row + std::size_t(width) - at);
        body += char(n - 1);
        body.append(reinterpret_cast<char const*>(p.data() + at), n);
        at += n;
      }
    if (s < after.size()) body += after[s];  // padded as it stands
    else if (body.size() % 2) body += '\0';
  }
  return header + body;
}

/// Replaces the fixture's pixel data by encapsulated fragments in `xfer` (an empty offset table first).
inline void putFragments(DicomFixture& f, E_TransferSyntax xfer, std::vector<std::string> const& fragments) {
  auto* pixels = new DcmPixelData(DCM_PixelData);
  auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
  for (std::string const& bytes : fragments) {
    auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    item->putUint8Array(reinterpret_cast<Uint8 const*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    sequence->insert(item);
  }
  pixels->putOriginalRepresentation(xfer, nullptr, sequence);
  f.dataset().insert(pixels, true);
}

enum class Frame {
  RleIntact, RleCutShort, RleRunPastEnd, RleUnderHugeHeader, RleSegmentsMismatch,
  JpegIntact, JpegRgbIntact, JpegUnderLargerHeader, JpegRgbUnderLargerHeader, Jpeg12BitUnder8Allocated,
  JpegGreyUnderThreeSamples, JpegLsIntact, JpegLsUnderLargerHeader,
  // A segment that fills its plane and goes on: with 100 more runs, a literal, 500 bytes of noise (the last
  // segment), two padding bytes; one padding byte is what an encoder may write.
  RleRunsPastPlane, RleLiteralPastPlane, RleNoisePastPlane, RleTwoPaddingBytes, RleOnePaddingByte
};
constexpr Frame kLastFrame = Frame::RleOnePaddingByte;

inline bool isRle(Frame c) { return c <= Frame::RleSegmentsMismatch || c >= Frame::RleRunsPastPlane; }

inline char const* frameName(Frame c) {
  switch (c) {
    case Frame::RleIntact: return "rle-intact";
    case Frame::RleCutShort: return "rle-cut-short";
    case Frame::RleRunPastEnd: return "rle-run-past-end";
    case Frame::RleUnderHugeHeader: return "rle-under-huge-header";
    case Frame::RleSegmentsMismatch: return "rle-segments-mismatch";
    case Frame::JpegIntact: return "jpeg-intact";
    case Frame::JpegRgbIntact: return "jpeg-rgb-intact";
    case Frame::JpegUnderLargerHeader: return "jpeg-under-larger-header";
    case Frame::JpegRgbUnderLargerHeader: return "jpeg-rgb-under-larger-header";
    case Frame::Jpeg12BitUnder8Allocated: return "jpeg-12-bit-under-8-allocated";
    case Frame::JpegGreyUnderThreeSamples: return "jpeg-grey-under-three-samples";
    case Frame::JpegLsIntact: return "jpeg-ls-intact";
    case Frame::JpegLsUnderLargerHeader: return "jpeg-ls-under-larger-header";
    case Frame::RleRunsPastPlane: return "rle-runs-past-plane";
    case Frame::RleLiteralPastPlane: return "rle-literal-past-plane";
    case Frame::RleNoisePastPlane: return "rle-noise-past-plane";
    case Frame::RleTwoPaddingBytes: return "rle-two-padding-bytes";
    case Frame::RleOnePaddingByte: return "rle-one-padding-byte";
  }
  return "";
}

inline bool intact(Frame c) {
  return c == Frame::RleIntact || c == Frame::JpegIntact || c == Frame::JpegRgbIntact || c == Frame::JpegLsIntact ||
         c == Frame::RleOnePaddingByte;
}

/// The geometry of the intact image behind each case: 64 x 64 (RLE: 2 frames of 16 bits), 16 x 8 (JPEG).
struct FrameImage {
  int width, height, samples, bits, frames;
};
inline FrameImage frameImage(Frame c) {
  switch (c) {
    case Frame::RleIntact: case Frame::RleCutShort: case Frame::RleRunPastEnd: case Frame::RleUnderHugeHeader:
    case Frame::RleSegmentsMismatch: case Frame::RleRunsPastPlane: case Frame::RleLiteralPastPlane:
    case Frame::RleNoisePastPlane: case Frame::RleTwoPaddingBytes: case Frame::RleOnePaddingByte:
      return {64, 64, 1, 16, 2};
    case Frame::JpegRgbIntact: case Frame::JpegRgbUnderLargerHeader: return {16, 8, 3, 8, 1};
    case Frame::Jpeg12BitUnder8Allocated: return {16, 8, 1, 12, 1};
    default: return {16, 8, 1, 8, 1};
  }
}

/// An X-ray object with compressed pixel data: intact, or with frames that disagree with its header.
inline std::string compressedFrameFile(Frame c, std::string const& path) {
  registerEncoders();
  FrameImage const im = frameImage(c);
  DicomFixture f = imageFixture(im.width, im.height, im.samples, im.bits, im.frames);
  bool const rle = isRle(c);
  if (rle) {
    std::vector<std::string> fragments;
    for (int k = 0; k < im.frames; ++k) {
      std::vector<std::vector<std::uint8_t>> planes(2, std::vector<std::uint8_t>(std::size_t(im.width) * im.height));
      for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
          std::uint32_t const v = testSample(x, y, 0, k, 0xFFFF);
          planes[0][std::size_t(y) * im.width + x] = std::uint8_t(v >> 8);  // most significant byte first
          planes[1][std::size_t(y) * im.width + x] = std::uint8_t(v);
        }
      if (c == Frame::RleSegmentsMismatch) planes.pop_back();
      std::vector<std::string> after;  // what follows each segment of the second frame
      if (k == 1) {
        std::string runs;
        for (int i = 0; i < 100; ++i) runs += std::string{char(-127), char(0x55)};  // 128 bytes of 0x55 each
        std::string noise;
        for (std::uint32_t i = 0, x = 12345; i < 500; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
        switch (c) {
          case Frame::RleRunsPastPlane: after = {runs}; break;
          case Frame::RleLiteralPastPlane: after = {std::string("\x03" "abcd", 5)}; break;
          case Frame::RleNoisePastPlane: after = {"", noise}; break;
          case Frame::RleTwoPaddingBytes: after = {std::string(2, '\0')}; break;
          case Frame::RleOnePaddingByte: after = {std::string(1, '\0')}; break;
          default: break;
        }
      }
      std::string frame = rleFrame(planes, im.width, after);
      if (c == Frame::RleCutShort && k == 1) frame.resize(frame.size() * 3 / 4);  // into its last segment
      if (c == Frame::RleRunPastEnd && k == 1) frame[frame.size() - 65] = char(-127);  // the last row's run repeats 128 bytes
      fragments.push_back(frame);
    }
    putFragments(f, EXS_RLELossless, fragments);
    if (c == Frame::RleUnderHugeHeader) {
      f.dataset().putAndInsertUint16(DCM_Rows, 8192);
      f.dataset().putAndInsertUint16(DCM_Columns, 8192);
    }
    if (!f.save(path, EXS_RLELossless)) throw std::runtime_error("cannot save " + path);
    return path;
  }
  bool const ls = c == Frame::JpegLsIntact || c == Frame::JpegLsUnderLargerHeader;
  // Lossless, so that an intact file decodes to its values; the 12-bit case as extended lossy JPEG, whose
  // frame header says 12 bits (the lossless encoder writes 16 for 16 bits allocated).
  bool const extended = c == Frame::Jpeg12BitUnder8Allocated;
  E_TransferSyntax const xfer = ls ? EXS_JPEGLSLossless : extended ? EXS_JPEGProcess2_4 : EXS_JPEGProcess14SV1;
  DJ_RPLossless lossless;
  DJ_RPLossy lossy(90);
  DJLSRepresentationParameter lsLossless(2, OFTrue);
  DcmRepresentationParameter* const parameter =
      ls ? static_cast<DcmRepresentationParameter*>(&lsLossless) : extended ? static_cast<DcmRepresentationParameter*>(&lossy) : &lossless;
  if (f.dataset().chooseRepresentation(xfer, parameter).bad() ||
      !f.dataset().canWriteXfer(xfer))
    throw std::runtime_error("cannot encode " + path);
  DcmDataset& ds = f.dataset();
  switch (c) {
    case Frame::JpegUnderLargerHeader:
    case Frame::JpegRgbUnderLargerHeader:
    case Frame::JpegLsUnderLargerHeader:
      ds.putAndInsertUint16(DCM_Rows, Uint16(2 * im.height));
      ds.putAndInsertUint16(DCM_Columns, Uint16(2 * im.width));
      break;
    case Frame::Jpeg12BitUnder8Allocated:
      ds.putAndInsertUint16(DCM_BitsAllocated, 8);
      ds.putAndInsertUint16(DCM_BitsStored, 8);
      ds.putAndInsertUint16(DCM_HighBit, 7);
      break;
    case Frame::JpegGreyUnderThreeSamples:
      ds.putAndInsertUint16(DCM_SamplesPerPixel, 3);
      ds.putAndInsertUint16(DCM_PlanarConfiguration, 0);
      f.set(DCM_PhotometricInterpretation, "RGB");
      break;
    default: break;
  }
  if (!f.save(path, xfer)) throw std::runtime_error("cannot save " + path);
  return path;
}

/// An X-ray object of `frames` RLE frames of 8 x 4 pixels of 8 bits (values testSample), each codestream cut
/// into `pieces` fragments of even length, with an offset table: the fragments of a frame are found through it.
inline std::string fragmentedRleFile(std::string const& path, int frames, int pieces) {
  int const width = 8, height = 4;
  DicomFixture f = imageFixture(width, height, 1, 8, frames);
  std::vector<std::string> fragments;
  std::string table;
  std::uint32_t offset = 0;
  for (int k = 0; k < frames; ++k) {
    std::vector<std::uint8_t> plane(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) plane[std::size_t(y) * width + x] = std::uint8_t(testSample(x, y, 0, k, 0xFF));
    std::string const frame = rleFrame({plane}, width);
    table += detail::u32Bytes(offset);
    std::size_t const piece = (frame.size() / std::size_t(pieces) + 1) & ~std::size_t(1);
    for (int p = 0; p < pieces; ++p) {
      std::size_t const at = std::min(frame.size(), std::size_t(p) * piece);
      std::string const bytes = p + 1 < pieces ? frame.substr(at, piece) : frame.substr(at);
      fragments.push_back(bytes);
      offset += 8 + std::uint32_t(bytes.size());
    }
  }
  auto* pixels = new DcmPixelData(DCM_PixelData);
  auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  auto* offsets = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
  offsets->putUint8Array(reinterpret_cast<Uint8 const*>(table.data()), static_cast<unsigned long>(table.size()));
  sequence->insert(offsets);
  for (std::string const& bytes : fragments) {
    auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    item->putUint8Array(reinterpret_cast<Uint8 const*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    sequence->insert(item);
  }
  pixels->putOriginalRepresentation(EXS_RLELossless, nullptr, sequence);
  f.dataset().insert(pixels, true);
  if (!f.save(path, EXS_RLELossless)) throw std::runtime_error("cannot save " + path);
  return path;
}


}  // namespace Tessarin::test
