#pragma once
// Streaming zlib/gzip for the image readers and writers. zlib stays private to TessarinLib:
// no zlib type appears here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin::IO {

class InputFile;
class AtomicFileWriter;

/// Deflate cannot shrink data by more than about 1:1032; a header that declares more
/// decompressed bytes than this for the compressed bytes present is corrupt.
std::uint64_t maxInflatedSize(std::uint64_t compressedBytes);

/// Reads decompressed bytes from a gzip or zlib stream (detected from its header) occupying the
/// next `compressedBytes` bytes of a file.
class InflateReader {
public:
  InflateReader(InputFile& file, std::uint64_t compressedBytes);
  ~InflateReader();
  InflateReader(InflateReader const&) = delete;
  InflateReader& operator=(InflateReader const&) = delete;

  /// Exactly n decompressed bytes; false with `error()` set when the stream is corrupt or ends early.
  bool read(void* data, std::size_t n);
  bool skip(std::uint64_t n);
  /// Compressed bytes the stream has inflated so far.
  std::uint64_t compressedRead() const;
  std::string const& error() const { return m_error; }

private:
  struct State;
  std::unique_ptr<State> m_state;
  InputFile& m_file;
  std::uint64_t m_compressedLeft;
  std::string m_error;
};

/// Compresses a stream, in gzip format or zlib format, and hands the compressed bytes to a sink.
class DeflateWriter {
public:
  enum class Format { Gzip, Zlib };
  /// Receives compressed bytes; false stops the compression with an error.
  using Sink = std::function<bool(void const* data, std::size_t n)>;
  DeflateWriter(Sink sink, Format format, int level = 6);
  /// Writes into an open AtomicFileWriter.
  DeflateWriter(AtomicFileWriter& out, Format format, int level = 6);
  ~DeflateWriter();
  DeflateWriter(DeflateWriter const&) = delete;
  DeflateWriter& operator=(DeflateWriter const&) = delete;

  bool write(void const* data, std::size_t n);
  /// Writes the remaining compressed bytes and the trailer.
  bool finish();
  std::string const& error() const { return m_error; }

private:
  struct State;
  bool emit(std::size_t n);
  std::unique_ptr<State> m_state;
  Sink m_sink;
  std::string m_sinkError;
  std::string m_error;
};

/// zlib-format compression of a memory buffer.
std::vector<std::uint8_t> compressBuffer(void const* data, std::size_t n);
/// The most a buffer of text may inflate per compressed byte read (after its first 64 KiB). Property documents
/// stay far below (a thousand identical per-frame entries, differing only in their numbers: about 60:1); a zlib
/// bomb (up to about 1032:1) that states its true size does not.
inline constexpr std::size_t kMaxBufferInflation = 256;

/// Decompresses a zlib- or gzip-format buffer that must hold exactly `expectedSize` bytes;
/// none when it is corrupt, of another size, or inflates past kMaxBufferInflation times the compressed bytes
/// read so far (plus 64 KiB). The output grows as the stream inflates (to at most twice what it has
/// delivered and within that ratio), and `acceptStart`, when given, sees the first bytes (up to 64 KiB, or
/// all) before any more is inflated: false refuses the stream there.
std::optional<std::vector<std::uint8_t>> uncompressBuffer(
    void const* data, std::size_t n, std::size_t expectedSize,
    std::function<bool(std::uint8_t const* start, std::size_t n)> const& acceptStart = {});

}  // namespace Tessarin::IO
