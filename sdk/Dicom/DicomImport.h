#pragma once
// The host's DICOM import: files or folders in, one image set per series out.
//
// Each file is read with DCMTK (files of a folder that are not DICOM are skipped; a named file that is not
// DICOM is an error). Datasets are grouped by SOP Class UID and Series Instance UID and ordered by Instance
// Number, then file name. For each series the registry's first container factory that answers makes the
// image set (a plain set when none does) and the first loader that answers makes one IOD per dataset; the
// first IOD orders and groups the frames of all of them, the frames' pixels are loaded in that order, and
// the IODs then load each image's properties. Errors that the IODs and their modules registered are
// returned per series ("file: text (gggg,eeee)") and logged as warnings in "Dicom"; they do not stop the
// import. Failures that leave no usable data (no SOP class, no loader, unreadable pixels) are in `errors`,
// and such a series yields no set. Tests: tests/sdk/Dicom/DicomImportTest.cpp.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::Dicom {

struct ImportedSeries {
  std::unique_ptr<SharedImageSet> set;
  /// The files the series was read from, in dataset order.
  std::vector<std::string> files;
  /// What the IODs registered while reading.
  std::vector<std::string> problems;
};

struct ImportResult {
  std::vector<ImportedSeries> series;
  /// Reasons why files or series could not be read.
  std::vector<std::string> errors;
  /// `cancelled` said so: no series, and the one error says the import was cancelled.
  bool cancelled = false;
  bool ok() const { return errors.empty() && !series.empty(); }
};

class DicomImport {
public:
  /// Reads the given files and the DICOM files of the given folders (not recursive). `cancelled` is asked
  /// between files, between the stages of each file's reading and in its walks, so that the import stops
  /// within a fraction of a second of a cancel.
  static ImportResult load(std::vector<std::string> const& paths, std::function<bool()> const& cancelled = {});
  /// Whether the file starts like a DICOM file ("DICM" after the 128-byte preamble).
  static bool looksLikeDicom(std::string const& path);
};

}  // namespace Tessarin::Dicom
