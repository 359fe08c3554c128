#pragma once
// Writes a file under a temporary name in the target folder and renames it over the target on
// commit, so a reader never sees a half-written file and a failed save leaves the previous file. The folder is
// held open from open() on (reached through an anchored folder's descriptor, see Filesystem::anchorFolder), and
// the temporary file is made, renamed and removed relative to it.
// Destroying the writer without a successful commit removes the temporary file.
// A host can hand every writer one cancel flag (Ctrl-C): once it is set, writes and commits fail with
// "cancelled" and the temporary file goes, so an interrupted save leaves nothing half-written.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Tessarin::IO {

class AtomicFileWriter {
public:
  explicit AtomicFileWriter(std::string targetPath);
  ~AtomicFileWriter();
  AtomicFileWriter(AtomicFileWriter const&) = delete;
  AtomicFileWriter& operator=(AtomicFileWriter const&) = delete;

  /// Creates the temporary file; false with `error()` set when the folder is not writable.
  bool open();
  bool write(void const* data, std::size_t n);
  bool write(std::string const& text) { return write(text.data(), text.size()); }
  /// Bytes written so far (the position of the next write).
  std::uint64_t position() const { return m_position; }
  /// Overwrites bytes written earlier (a size field that is known only afterwards).
  bool writeAt(std::uint64_t offset, void const* data, std::size_t n);
  /// Flushes, syncs and renames the temporary file over the target.
  bool commit();
  /// Removes the temporary file; the target is left as it was.
  void discard();

  /// The flag every writer of the process polls; null (the default) never cancels.
  static void setCancelFlag(std::atomic<bool> const* flag);
  /// Removes the temporary files of the writers open now. Async-signal-safe: for a signal handler that ends
  /// the process at once, so that no hidden partial file stays.
  static void removeOpenTemporaryFiles();

  bool good() const { return m_error.empty(); }
  std::string const& error() const { return m_error; }
  std::string const& targetPath() const { return m_target; }
  std::string const& temporaryPath() const { return m_temporary; }

private:
  bool cancelled();

  std::string m_target;
  std::string m_temporary;
  std::string m_name;           ///< the target's name in its folder
  std::string m_temporaryLeaf;  ///< the temporary file's name in its folder
  int m_dirFd = -1;             ///< the target's folder, from open() on
  std::FILE* m_file = nullptr;
  std::uint64_t m_position = 0;
  std::string m_error;
  int m_slot = -1;  ///< the entry of the temporary name in the table removeOpenTemporaryFiles reads
};

}  // namespace Tessarin::IO
