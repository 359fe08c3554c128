#pragma once
// The host's native data file: a chunked binary container of data items (image sets and the data of
// format plug-ins) and groups of items. Layout: docs/formats.md, "Native data file".
//
// Saving writes every item of a list in order, then the groups added with `addGroup`, through a
// temporary file that is renamed over the target. Loading reads all items (or one, by index) and
// fills the groups added beforehand whose id the file holds; the items go to the caller's list
// only when the whole file was read. Unknown blocks are skipped; every size in the file is
// checked against what is left before anything is allocated.
// Format plug-ins (`TessarinFilePlugin`) are process-wide: `addPlugin` takes ownership and keeps
// the plug-in for the life of the process (or until `removePlugin`).
// Failures: false, `errorMessage()` "<file>: <what is wrong>", and an error in "IO.TessarinFile".
// Tests: tests/sdk/LibIO/TessarinFileTest.cpp.
#include "Lib/IO/TessarinFileGroup.h"
#include "Lib/IO/TessarinFilePlugin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tessarin {

class DataList;
class OwningDataList;
class Progress;

class TessarinFile {
public:
  static constexpr std::uint32_t kVersion = 1;
  /// Type code of a host image set; plus kFramesDiffer when its frames are not all alike, plus
  /// kHasTimestamps when it has timestamps.
  static constexpr unsigned int kImageSetType = 1;
  static constexpr unsigned int kFramesDiffer = 128;
  static constexpr unsigned int kHasTimestamps = 256;

  explicit TessarinFile(std::string path, Progress* progress = nullptr);

  std::string const& path() const { return m_path; }
  void setProgress(Progress* progress) { m_progress = progress; }

  /// Registers a format plug-in and takes ownership; a null or already registered one is ignored.
  static void addPlugin(TessarinFilePlugin* plugin);
  /// Unregisters and deletes a plug-in; false when it was not registered.
  static bool removePlugin(TessarinFilePlugin* plugin);
  static std::vector<TessarinFilePlugin*> plugins();

  /// A group to write with `save` or to fill by `load`/`loadMetaInfo` (borrowed).
  void addGroup(TessarinFileGroup* group);
  std::vector<TessarinFileGroup*> const& groups() const { return m_groups; }

  bool save(DataList const& data);
  /// Appends the file's items (index -1) or its item number `index` to `out`.
  bool load(OwningDataList& out, int index = -1);
  /// Reads the type codes of the items and the groups, without pixel data; the groups' items are
  /// null then (their usages and properties are filled).
  bool loadMetaInfo();

  /// Type code of every item of the file, after `load` or `loadMetaInfo`.
  std::vector<unsigned int> const& typeCodes() const { return m_typeCodes; }
  std::string const& errorMessage() const { return m_error; }

private:
  /// Sets the error (the path, then `what`) and logs it unless `log` is false (logged already by its code).
  bool fail(std::string const& what, bool log = true);

  std::string m_path;
  Progress* m_progress = nullptr;
  std::vector<TessarinFileGroup*> m_groups;
  std::vector<unsigned int> m_typeCodes;
  std::string m_error;
};

}  // namespace Tessarin
