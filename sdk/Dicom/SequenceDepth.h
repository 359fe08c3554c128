#pragma once
// How deeply the sequences of a DICOM file nest, found by walking its data elements without the DICOM library:
// the library's parser recurses once per sequence level, so a small hostile file of 10,000 nested sequences
// exhausts its stack. The import asks this first and refuses a file that nests deeper than kMaxSequenceDepth.
//
// The walk reads the element headers (tag, VR, length) of the file meta group and the data set in explicit or
// implicit VR little endian (explicit big endian as well), follows sequences and items of defined and undefined
// length, and seeks over every other value, so it reads a few kilobytes of a file of any size. It stops at the
// first element it cannot make sense of and reports the depth found so far: whether the file is readable at
// all is the library's to say. A deflated data set is not walked. Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include <string>

namespace Tessarin::Dicom {

/// Deeper than any real file: real data sets nest a handful of levels.
constexpr int kMaxSequenceDepth = 64;

/// The deepest sequence nesting of the file, up to `limit` + 1 (the walk stops there); 0 for a file without
/// sequences or one that cannot be opened.
int sequenceDepth(std::string const& path, int limit = kMaxSequenceDepth);

}  // namespace Tessarin::Dicom
