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

enum class Nesting { Explicit, Implicit, Deflated, LongSyntaxUid, LowerCaseVr, DigitVr };

inline char const* nestingName(Nesting n) {
  switch (n) {
    case Nesting::Explicit: return "explicit";
    case Nesting::Implicit: return "implicit";
    case Nesting::Deflated: return "deflated";
    case Nesting::LongSyntaxUid: return "long-syntax-uid";
    case Nesting::LowerCaseVr: return "lower-case-vr";
    case Nesting::DigitVr: return "digit-vr";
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

}  // namespace detail

/// The bytes of the fixture's file with the nesting appended to its data set (`scratch`: a file to save to).
inline std::string nestedDicom(DicomFixture& f, std::string const& scratch, int depth, Nesting n) {
  E_TransferSyntax const xfer = n == Nesting::Deflated                                    ? EXS_DeflatedLittleEndianExplicit
                                : n == Nesting::Implicit || n == Nesting::LongSyntaxUid ? EXS_LittleEndianImplicit
                                                                                        : EXS_LittleEndianExplicit;
  if (!f.save(scratch, xfer)) throw std::runtime_error("cannot save " + scratch);
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The meta group: preamble, "DICM", its group length element, then the group.
  std::size_t const metaEnd = 144 + detail::u32(bytes, 140);
  std::string meta = bytes.substr(0, metaEnd), data = bytes.substr(metaEnd);
  bool const explicitVr = n != Nesting::Implicit && n != Nesting::LongSyntaxUid;
  if (n == Nesting::Deflated) data = detail::rawDeflate(data, false);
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
  if (n == Nesting::Deflated) data = detail::rawDeflate(data, true);
  return meta + data;
}

inline std::string nestedDicomFile(DicomFixture& f, std::string const& path, int depth, Nesting n) {
  std::string const bytes = nestedDicom(f, path, depth, n);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

}  // namespace Tessarin::test
