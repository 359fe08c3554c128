/*
 * Compresses and inflates through zlib, as streams and as whole buffers. InflateReader pulls
 * compressed chunks from an input file and delivers exactly the bytes asked for; DeflateWriter
 * pushes chunks into a sink and needs finish to complete the stream. In both, an error sticks and
 * later reads or writes fail at once. uncompressBuffer treats the stated size as a claim to be
 * checked against the stream.
 */
#include "Lib/IO/Compression.h"

#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/IO/InputFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Tessarin::IO {

namespace {
constexpr std::size_t kChunk = 1 << 16;

std::string zlibMessage(z_stream const& z, int code) {
  if (z.msg) return z.msg;
  switch (code) {
    case Z_DATA_ERROR: return "invalid compressed data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "compressed data ends early";
    default: return "zlib error " + std::to_string(code);
  }
}
}  // namespace

// An upper bound, as deflate reaches about 1032 to 1 at best. Ten bytes give 11424. Inputs above
// the maximum / 1100 return the largest number instead of overflowing in the product.
std::uint64_t maxInflatedSize(std::uint64_t compressedBytes) {
  if (compressedBytes > std::numeric_limits<std::uint64_t>::max() / 1100) return std::numeric_limits<std::uint64_t>::max();
  return compressedBytes * 1040 + 1024;
}

struct InflateReader::State {
  z_stream z{};
  bool initialised = false;
  bool ended = false;
  std::uint64_t earlierMembers = 0;  // compressed bytes of the gzip members before the current one
  std::vector<unsigned char> input = std::vector<unsigned char>(kChunk);
};

InflateReader::InflateReader(InputFile& file, std::uint64_t compressedBytes)
    : m_state(std::make_unique<State>()), m_file(file), m_compressedLeft(compressedBytes) {
  // 15 + 32: accept both the gzip and the zlib wrapper.
  if (inflateInit2(&m_state->z, 15 + 32) == Z_OK)
    m_state->initialised = true;
  else
    m_error = "cannot initialise decompression";
}

InflateReader::~InflateReader() {
  if (m_state->initialised) inflateEnd(&m_state->z);
}

// True only once all n bytes are in data; a failure may leave part of them written. Each round
// moves to the next member if one has ended, refills the input if it is empty, then inflates.
bool InflateReader::read(void* data, std::size_t n) {
  if (!m_error.empty()) return false;
  z_stream& z = m_state->z;
  auto* out = static_cast<unsigned char*>(data);
  while (n > 0) {
    if (m_state->ended) {
      // A gzip file may hold several members one after the other (concatenated files): their data join.
      if (z.avail_in == 0 && m_compressedLeft == 0) {
        m_error = "compressed data ends before the declared size";
        return false;
      }
      // Added before the reset, which sets total_in back to 0. Input still in the buffer stays
      // there and begins the next member.
      m_state->earlierMembers += z.total_in;
      if (inflateReset(&z) != Z_OK) {
        m_error = "cannot restart decompression";
        return false;
      }
      m_state->ended = false;
    }
    if (z.avail_in == 0) {
      if (m_compressedLeft == 0) {
        m_error = "compressed data is truncated";
        return false;
      }
      // m_compressedLeft keeps the reader inside its part of the file: of 100000 bytes, the second
      // read asks for 34464 if the first got 65536.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m_compressedLeft));
      std::size_t got = m_file.readSome(m_state->input.data(), want);
      if (got == 0) {
        m_error = "compressed data is truncated";
        return false;
      }
      m_compressedLeft -= got;
      z.next_in = m_state->input.data();
      z.avail_in = static_cast<uInt>(got);
    }
    // zlib counts in uInt, so larger requests are split into steps of at most 1 GiB.
    uInt step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    z.next_out = out;
    z.avail_out = step;
    int code = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = step - z.avail_out;
    out += produced;
    n -= produced;
    // Z_BUF_ERROR with no input left only means that the next round must refill the buffer; with
    // input left it is an error.
    if (code == Z_STREAM_END) {
      m_state->ended = true;
    } else if (code != Z_OK && !(code == Z_BUF_ERROR && z.avail_in == 0)) {
      m_error = "corrupt compressed data: " + zlibMessage(z, code);
      return false;
    }
  }
  return true;
}

// Counts what inflate has consumed, not what was read ahead into the buffer.
std::uint64_t InflateReader::compressedRead() const { return m_state->earlierMembers + m_state->z.total_in; }

// A deflate stream offers no jump to a later position, so the bytes are inflated into a scratch
// buffer and dropped.
bool InflateReader::skip(std::uint64_t n) {
  std::vector<unsigned char> sink(static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk)));
  while (n > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
    if (!read(sink.data(), step)) return false;
    n -= step;
  }
  return true;
}

struct DeflateWriter::State {
  z_stream z{};
  bool initialised = false;
  std::vector<unsigned char> output = std::vector<unsigned char>(kChunk);
};

DeflateWriter::DeflateWriter(AtomicFileWriter& out, Format format, int level)
    : DeflateWriter(
          [this, &out](void const* data, std::size_t n) {
            // The lambda refers to out, which must therefore outlive the last write or finish. The
            // file's error text is saved for emit to report.
            if (out.write(data, n)) return true;
            m_sinkError = out.error();
            return false;
          },
          format, level) {}

DeflateWriter::DeflateWriter(Sink sink, Format format, int level)
    : m_state(std::make_unique<State>()), m_sink(std::move(sink)) {
  // Adding 16 asks zlib for the gzip wrapper; plain 15 gives the zlib one.
  int windowBits = format == Format::Gzip ? 15 + 16 : 15;
  if (deflateInit2(&m_state->z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK)
    m_state->initialised = true;
  else
    m_error = "cannot initialise compression";
}

DeflateWriter::~DeflateWriter() {
  if (m_state->initialised) deflateEnd(&m_state->z);
}

// Success does not mean that everything has reached the sink: zlib may hold data back until
// finish.
bool DeflateWriter::write(void const* data, std::size_t n) {
  if (!m_error.empty()) return false;
  z_stream& z = m_state->z;
  auto const* in = static_cast<unsigned char const*>(data);
  while (n > 0) {
    uInt step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = step;
    // One output buffer may be too small for what a step compresses to, so deflate runs until the
    // step's input is used up.
    while (z.avail_in > 0) {
      z.next_out = m_state->output.data();
      z.avail_out = static_cast<uInt>(m_state->output.size());
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) {
        m_error = "compression failed";
        return false;
      }
      if (!emit(m_state->output.size() - z.avail_out)) return false;
    }
    in += step;
    n -= step;
  }
  return true;
}

bool DeflateWriter::finish() {
  if (!m_error.empty()) return false;
  z_stream& z = m_state->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  int code = Z_OK;
  // Z_FINISH is repeated with an emptied buffer until the trailer is out. Without any input this
  // still writes a complete, empty stream.
  do {
    z.next_out = m_state->output.data();
    z.avail_out = static_cast<uInt>(m_state->output.size());
    code = deflate(&z, Z_FINISH);
    if (code == Z_STREAM_ERROR) {
      m_error = "compression failed";
      return false;
    }
    if (!emit(m_state->output.size() - z.avail_out)) return false;
  } while (code != Z_STREAM_END);
  return true;
}

bool DeflateWriter::emit(std::size_t n) {
  if (n == 0 || m_sink(m_state->output.data(), n)) return true;
  // m_sinkError stays empty for a caller's own sink, which then gets the general text.
  m_error = m_sinkError.empty() ? "cannot store compressed data" : m_sinkError;
  return false;
}

// compressBound gives room for the worst case, and compress sets length to the real size. An empty
// result means failure, since even empty input yields a few bytes.
std::vector<std::uint8_t> compressBuffer(void const* data, std::size_t n) {
  uLongf length = compressBound(static_cast<uLong>(n));
  std::vector<std::uint8_t> out(length);
  if (compress(out.data(), &length, static_cast<Bytef const*>(data), static_cast<uLong>(n)) != Z_OK) return {};
  out.resize(length);
  return out;
}

// Returns the data only if the stream ends at exactly expectedSize bytes. Unlike InflateReader, it
// stops at the end of the first gzip member.
std::optional<std::vector<std::uint8_t>> uncompressBuffer(
    void const* data, std::size_t n, std::size_t expectedSize,
    std::function<bool(std::uint8_t const* start, std::size_t n)> const& acceptStart) {
  if (expectedSize > maxInflatedSize(n)) return std::nullopt;
  // The output grows as the stream delivers it, to at most twice what it has inflated and within a fixed
  // ratio of the compressed bytes read: neither a stated size nor a stream that keeps its word is trusted with
  // more memory than the bytes behind it.
  constexpr std::size_t kFirst = std::size_t(1) << 16;
  std::vector<std::uint8_t> out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(static_cast<Bytef const*>(data));
  z.avail_in = static_cast<uInt>(n);
  bool ok = false, checked = false;
  while (true) {
    std::size_t const produced = out.size();
    // The caller may judge the first bytes, once, and stop before the output grows further.
    if (acceptStart && produced > 0 && !checked) {
      checked = true;
      if (!acceptStart(out.data(), produced)) break;
    }
    if (produced == expectedSize) {
      // All the stated bytes are in: the stream must end here.
      unsigned char extra = 0;
      // The spare byte tells an exact fit from a longer stream: it must stay unused, and
      // Z_STREAM_END shows that the trailer's checksum matched.
      z.next_out = &extra;
      z.avail_out = 1;
      int const code = inflate(&z, Z_FINISH);
      ok = code == Z_STREAM_END && z.avail_out == 1;
      break;
    }
    std::size_t const earned = kFirst + kMaxBufferInflation * static_cast<std::size_t>(z.total_in);
    // For an expectedSize of 200000 and full rounds, the targets run 65536, 131072, 200000 as long
    // as earned allows them.
    std::size_t const target = std::min({expectedSize, std::max(kFirst, produced * 2), earned});
    if (target <= produced) break;  // it inflates past the ratio
    out.reserve(target);
    out.resize(target);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(target - produced, 1u << 30));
    uInt const asked = z.avail_out;
    int const code = inflate(&z, Z_NO_FLUSH);
    // Cut back to the bytes really produced, because the next round takes out.size() as the amount
    // of valid data.
    out.resize(produced + (asked - z.avail_out));
    if (code == Z_STREAM_END) {
      ok = out.size() == expectedSize;
      break;
    }
    if (code != Z_OK) break;  // corrupt, or the input ends before the stated size
  }
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace Tessarin::IO
