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
// Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include <string>

namespace Tessarin::Dicom {

/// Deeper than any real file: real data sets nest a handful of levels.
constexpr int kMaxSequenceDepth = 64;

struct SequenceWalk {
  /// The deepest nesting the walk met, up to `limit` + 1 (the walk stops there).
  int depth = 0;
  /// Whether every element was read as the library reads it, to the end of the data.
  bool walkedToEnd = true;
  /// Without a whole walk: item tags in the data set, up to `limit` (the count stops there).
  int itemTags = 0;
  /// A value of a deflated data set runs past the end of the data, or the walk could not check them all: the
  /// library, which cannot leave the values of such a set in the file, would allocate the length it declares.
  bool valuePastEnd = false;
  /// Whether the file may nest deeper than `limit`.
  bool tooDeep(int limit = kMaxSequenceDepth) const {
    return depth > limit || (!walkedToEnd && itemTags + 1 > limit);
  }
};

SequenceWalk walkSequences(std::string const& path, int limit = kMaxSequenceDepth);

/// The deepest sequence nesting of the file, up to `limit` + 1 (the walk stops there); 0 for a file without
/// sequences or one that cannot be opened. Past the first element it cannot read this is a lower bound only:
/// `walkSequences` says whether it is the whole answer.
int sequenceDepth(std::string const& path, int limit = kMaxSequenceDepth);

}  // namespace Tessarin::Dicom
