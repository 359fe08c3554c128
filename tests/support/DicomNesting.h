#pragma once
// DICOM files whose data set ends in sequences nested `depth` deep (the digital signatures sequence, which
// may nest), in each encoding a depth check has to follow: explicit and implicit VR, a deflated data set, a
// transfer syntax padded past 64 bytes, and an element with a VR that is not two capital letters before the
// nesting. The import tests and the DICOM fuzz seeds use them.
#include "support/DicomFixture.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace Tessarin::test {

enum class Nesting {
  Explicit, Implicit, Deflated, LongSyntaxUid, LowerCaseVr, DigitVr,
  // Deflated, with a meta group a reader has to read as the DICOM library does: the transfer syntax twice
  // (deflated first, the library keeps it), an element of an unknown VR before it, an empty sequence of
  // undefined length before it, its value padded with 1,100 NULs or spaces, the JPIP deflated syntax.
  TwoSyntaxes, UnknownMetaVr, MetaSequence, NulPaddedSyntax, SpacePaddedSyntax, JpipDeflate
};

/// The encodings whose data set is deflated.
inline bool isDeflated(Nesting n) { return n == Nesting::Deflated || n >= Nesting::TwoSyntaxes; }

inline char const* nestingName(Nesting n) {
  switch (n) {
    case Nesting::Explicit: return "explicit";
    case Nesting::Implicit: return "implicit";
    case Nesting::Deflated: return "deflated";
    case Nesting::LongSyntaxUid: return "long-syntax-uid";
    case Nesting::LowerCaseVr: return "lower-case-vr";
    case Nesting::DigitVr: return "digit-vr";
    case Nesting::TwoSyntaxes: return "two-syntaxes";
    case Nesting::UnknownMetaVr: return "unknown-meta-vr";
    case Nesting::MetaSequence: return "meta-sequence";
    case Nesting::NulPaddedSyntax: return "nul-padded-syntax";
    case Nesting::SpacePaddedSyntax: return "space-padded-syntax";
    case Nesting::JpipDeflate: return "jpip-deflate";
  }
  return "";
}

namespace detail {

inline std::string rawDeflate(std::string const& in, bool compress) {
  z_stream z{};
  bool const ok = compress ? deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK
                           : inflateInit2(&z, -MAX_WBITS) == Z_OK;
  if (!ok) throw std::runtime_error("zlib");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = compress ? deflate(&z, Z_FINISH) : inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (!compress && rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  compress ? deflateEnd(&z) : inflateEnd(&z);
  return out;
}

inline std::uint32_t u32(std::string const& s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

inline void putU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char(v >> (8 * i) & 0xFF);
}

inline std::string u16Bytes(std::size_t v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
inline std::string u32Bytes(std::uint32_t v) {
  std::string s(4, '\0');
  putU32(s, 0, v);
  return s;
}

/// Replaces the transfer syntax element of a meta group (preamble included) by `replacement`, keeping the
/// group length right.
inline void replaceSyntaxElement(std::string& meta, std::string const& replacement) {
  std::string const tag("\x02\x00\x10\x00UI", 6);
  std::size_t const at = meta.find(tag);
  if (at == std::string::npos) throw std::runtime_error("no transfer syntax");
  std::size_t const length = std::uint8_t(meta[at + 6]) | std::uint8_t(meta[at + 7]) << 8;
  std::string const old = meta.substr(at, 8 + length);
  meta.replace(at, old.size(), replacement);
  putU32(meta, 140, std::uint32_t(u32(meta, 140) + replacement.size() - old.size()));
}

inline std::string syntaxElement(std::string const& value) {
  return std::string("\x02\x00\x10\x00UI", 6) + u16Bytes(value.size()) + value;
}

}  // namespace detail

/// The bytes of the fixture's file with the nesting appended to its data set (`scratch`: a file to save to).
inline std::string nestedDicom(DicomFixture& f, std::string const& scratch, int depth, Nesting n) {
  E_TransferSyntax const xfer = isDeflated(n)                                             ? EXS_DeflatedLittleEndianExplicit
                                : n == Nesting::Implicit || n == Nesting::LongSyntaxUid ? EXS_LittleEndianImplicit
                                                                                        : EXS_LittleEndianExplicit;
  if (!f.save(scratch, xfer)) throw std::runtime_error("cannot save " + scratch);
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The meta group: preamble, "DICM", its group length element, then the group.
  std::size_t const metaEnd = 144 + detail::u32(bytes, 140);
  std::string meta = bytes.substr(0, metaEnd), data = bytes.substr(metaEnd);
  bool const explicitVr = n != Nesting::Implicit && n != Nesting::LongSyntaxUid;
  bool const deflated = isDeflated(n);
  if (deflated) data = detail::rawDeflate(data, false);
  std::string const deflatedUid = "1.2.840.10008.1.2.1.99";
  switch (n) {
    case Nesting::TwoSyntaxes:
      detail::replaceSyntaxElement(meta, detail::syntaxElement(deflatedUid) + detail::syntaxElement(std::string("1.2.840.10008.1.2.1\0", 20)));
      break;
    case Nesting::UnknownMetaVr:  // capitals the library does not know: a 4-byte length, as UN
      detail::replaceSyntaxElement(meta, std::string("\x02\x00\x0F\x00QQ\0\0", 8) + detail::u32Bytes(4) + "TEST" +
                                             detail::syntaxElement(deflatedUid));
      break;
    case Nesting::MetaSequence:
      detail::replaceSyntaxElement(meta, std::string("\x02\x00\x0F\x00SQ\0\0\xFF\xFF\xFF\xFF\xFE\xFF\xDD\xE0\0\0\0\0", 20) +
                                             detail::syntaxElement(deflatedUid));
      break;
    case Nesting::NulPaddedSyntax:
      detail::replaceSyntaxElement(meta, detail::syntaxElement(deflatedUid + std::string(1100, '\0')));
      break;
    case Nesting::SpacePaddedSyntax:
      detail::replaceSyntaxElement(meta, detail::syntaxElement(deflatedUid + std::string(1100, ' ')));
      break;
    case Nesting::JpipDeflate:
      detail::replaceSyntaxElement(meta, detail::syntaxElement("1.2.840.10008.1.2.4.95"));
      break;
    default: break;
  }
  if (n == Nesting::LongSyntaxUid) {
    std::string const tag("\x02\x00\x10\x00UI", 6);
    std::size_t const at = meta.find(tag);
    std::size_t const length = std::uint8_t(meta[at + 6]) | std::uint8_t(meta[at + 7]) << 8;
    std::string const value = std::string("1.2.840.10008.1.2") + std::string(63, '\0');  // 80 bytes
    meta.replace(at + 8, length, value);
    meta[at + 6] = char(value.size());
    meta[at + 7] = 0;
    detail::putU32(meta, 140, detail::u32(meta, 140) + std::uint32_t(value.size() - length));
  }
  if (n == Nesting::LowerCaseVr) data += std::string("\xE1\x7F\x10\x00lo\x04\x00TEST", 12);
  if (n == Nesting::DigitVr) data += std::string("\xE1\x7F\x10\x00" "1A\x04\x00TEST", 12);
  std::string const sequence = explicitVr ? std::string("\xFA\xFF\xFA\xFFSQ\0\0\xFF\xFF\xFF\xFF", 12)
                                          : std::string("\xFA\xFF\xFA\xFF\xFF\xFF\xFF\xFF", 8);
  std::string const item("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
  std::string const itemEnd("\xFE\xFF\x0D\xE0\0\0\0\0", 8), sequenceEnd("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
  for (int i = 0; i < depth; ++i) data += sequence + item;
  for (int i = 0; i < depth; ++i) data += itemEnd + sequenceEnd;
  if (deflated) data = detail::rawDeflate(data, true);
  return meta + data;
}

inline std::string nestedDicomFile(DicomFixture& f, std::string const& path, int depth, Nesting n) {
  std::string const bytes = nestedDicom(f, path, depth, n);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace Tessarin::test
