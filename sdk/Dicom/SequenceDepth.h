#pragma once
// How deeply the sequences of a DICOM file nest, found by walking its data elements without the DICOM library:
// the library's parser recurses once per sequence level, so a small hostile file of 10,000 nested sequences
// exhausts its stack. The import asks this first and refuses a file that nests deeper than kMaxSequenceDepth.
//
// The walk reads the element headers (tag, VR, length) of the file meta group and the data set in explicit or
// implicit VR little endian, explicit big endian or deflated explicit little endian (inflated as it goes),
// follows sequences and items of defined and undefined length, and seeks over every other value, so it reads a
// few kilobytes of an uncompressed file of any size. Where it cannot be sure to read the elements as the
// library does (an element it cannot make sense of, a VR or transfer syntax it does not know), the depth is
// bounded instead by the item tags the whole data set holds: a level of nesting needs an item of its own.
// The meta group is read as the library reads it (its length, the first transfer syntax, padding of any
// length, unknown VRs, sequences), with the library's own tables of VRs and transfer syntaxes; where that
// cannot be sure, the data set's encoding is unknown, no count bounds it and the file is `unfollowable`.
// Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include <cstdint>
#include <functional>
#include <string>

namespace Tessarin::Dicom {

/// Deeper than any real file: real data sets nest a handful of levels.
constexpr int kMaxSequenceDepth = 64;
/// The library holds every value of a deflated data set in memory at its stated length: besides the pixel
/// data, which the import needs (and copies once), real headers hold far less than this. The walk stops
/// once a deflated set's other values pass it, without inflating the rest.
constexpr std::uint64_t kMaxDeflatedHeaderBytes = std::uint64_t(64) << 20;

struct SequenceWalk {
  /// The deepest nesting the walk met, up to `limit` + 1 (the walk stops there).
  int depth = 0;
  /// Whether every element was read as the library reads it, to the end of the data.
  bool walkedToEnd = true;
  /// Without a whole walk: item tags in the file (and its inflated data set), up to `limit`.
  int itemTags = 0;
  /// A value of a deflated data set runs past the end of the data, or the walk could not check them all: the
  /// library, which cannot leave the values of such a set in the file, would allocate the length it declares.
  bool valuePastEnd = false;
  /// The walk could not tell how the library reads the data set (the meta group's own encoding, or where its
  /// transfer syntax is, is read otherwise): nothing bounds the nesting.
  bool unfollowable = false;
  /// The transfer syntax read from the meta group deflates the data set (the walk inflates it as it goes).
  bool deflated = false;
  /// In a deflated data set walked to its end: the bytes of its values, which the library holds in memory,
  /// the pixel data (its top-level (7FE0,0010) and its fragments) apart.
  std::uint64_t valueBytes = 0, pixelBytes = 0;
  /// In a deflated data set walked to its end: what its top-level Rows x Columns x Number of Frames x Samples
  /// per Pixel x bytes of Bits Allocated need (0 when Rows, Columns or Bits Allocated are missing).
  std::uint64_t imageBytes = 0;
  /// Where the value of the top-level (7FE0,0010) of defined length lies in a data set that is not deflated, as
  /// the walk read it (0 bytes when it met none).
  std::uint64_t pixelValueAt = 0, pixelValueBytes = 0;
  /// Where the value of the top-level (7FE0,0010) of defined length lies in the inflated bytes of a deflated data
  /// set (counted from the first of them), as the walk read it (0 bytes when it met none).
  std::uint64_t inflatedPixelAt = 0, inflatedPixelBytes = 0;
  /// The walk stopped early: `cancelled` said so.
  bool cancelled = false;
  /// Whether the file may nest deeper than `limit`.
  bool tooDeep(int limit = kMaxSequenceDepth) const {
    return unfollowable || depth > limit || (!walkedToEnd && itemTags + 1 > limit);
  }
};

SequenceWalk walkSequences(std::string const& path, int limit = kMaxSequenceDepth,
                           std::function<bool()> const& cancelled = {});

/// The deepest sequence nesting of the file, up to `limit` + 1 (the walk stops there); 0 for a file without
/// sequences or one that cannot be opened. Past the first element it cannot read this is a lower bound only:
/// `walkSequences` says whether it is the whole answer.
int sequenceDepth(std::string const& path, int limit = kMaxSequenceDepth);

}  // namespace Tessarin::Dicom
