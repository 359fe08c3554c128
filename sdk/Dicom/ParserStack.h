#pragma once
// The DICOM library's parser recurses once per sequence level, and so do its destructors and searches: a
// hostile nesting exhausts any fixed stack, however the levels are encoded. Every level needs an item tag
// (FFFE,E000) of its own, and every level but the deepest an item that can hold something (not of length 0,
// nor of undefined length closed by the very next tag), so those items in a file's bytes, in either byte order
// with the length read in the tag's order, plus those in whatever its data set inflates to, bound the depth
// the library can reach. The import counts them and runs the library on a thread whose stack is reserved for
// that many levels (an mmap'd reservation: pages are committed only as the recursion touches them), so no
// reading of the file needs to agree with the library's, and a flat sequence of many empty items needs no
// more stack than a shallow file.
// Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Tessarin::Dicom {

/// Item tags counted at most: far more than any real object holds (a large enhanced multi-frame object holds
/// a few hundred thousand), and a stack reservation for this many levels still fits the address space.
constexpr std::uint64_t kMaxItemTags = std::uint64_t(1) << 20;

struct ItemTagCount {
  /// In the file's bytes, both byte orders.
  std::uint64_t raw = 0;
  /// In what the bytes from the inflation offset on inflate to (raw deflate, up to its end or first fault).
  std::uint64_t inflated = 0;
  /// Among them, the items that may hold a level below them.
  std::uint64_t rawHolders = 0, inflatedHolders = 0;
  /// The bytes inflated.
  std::uint64_t inflatedBytes = 0;
  bool opened = false;
  /// The bytes hold a Directory Record Sequence (0004,1220) tag: the library reads its items as directory
  /// records, whose checks throw on a hostile record type, and what it built of the sequence by then is not
  /// yet in its tree (it inserts an element once read), so nothing could free it. No image holds one.
  bool directoryRecords = false;
  /// The count stopped early: `cancelled` said so.
  bool cancelled = false;
  std::uint64_t total() const { return raw + inflated; }
  /// The deepest nesting the library can reach in these bytes: each level but the deepest holds the next, and
  /// the deepest may be a sequence of empty items.
  std::uint64_t levels() const { return rawHolders + inflatedHolders + 2; }
};

/// Bytes of the file, from `begin` up to `end`.
struct ByteRange {
  std::uint64_t begin = 0, end = 0;
};

/// Counts the item tags of the file, inflating from `inflateAt` when given; each count stops past `cap`, and
/// the whole when `cancelled` says so. The bytes of `unread` count as zeros (the library is given them so), and
/// so do the inflated bytes of `inflatedUnread` (offsets counted from the first inflated byte).
ItemTagCount countItemTags(std::string const& path, std::optional<std::uint64_t> inflateAt,
                           std::uint64_t cap = kMaxItemTags, std::function<bool()> const& cancelled = {},
                           std::optional<ByteRange> unread = std::nullopt,
                           std::optional<ByteRange> inflatedUnread = std::nullopt);

/// The inflated bytes `range` (offsets counted from the first inflated byte) of the file's data set deflated from
/// `inflateAt`, into `out` (range.end - range.begin bytes); false when the stream ends before or is broken.
bool readInflatedBytes(std::string const& path, std::uint64_t inflateAt, ByteRange range, unsigned char* out);

/// Stack bytes that let the library parse, search and destroy a data set nested `levels` deep.
std::size_t parserStackBytes(std::uint64_t levels);

/// Runs `job` on a new thread with `stackBytes` of reserved stack and waits for it; false (nothing run) when
/// the stack cannot be reserved or the thread not started. `job` must not throw.
bool runOnReservedStack(std::size_t stackBytes, std::function<void()> const& job);

}  // namespace Tessarin::Dicom
