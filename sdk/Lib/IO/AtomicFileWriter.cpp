/*
 * Writes through a temporary file beside the target and renames it into place. The order is open,
 * then write and writeAt as needed, then commit; an error is kept in m_error and makes later
 * writes and the commit fail. Unless commit succeeds, discard cleans up, at the latest from the
 * destructor. A process-wide slot table mirrors the open temporary names, so that a signal handler
 * can delete them without touching the writers.
 */
#include "Lib/IO/AtomicFileWriter.h"

#include "Lib/IO/InputFile.h"

#include "Core/FolderAnchors.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace Tessarin::IO {

namespace {
std::atomic<unsigned> g_counter{0};
std::atomic<std::atomic<bool> const*> g_cancel{nullptr};

// The temporary names of the open writers, in fixed storage a signal handler can read without allocating.
// A writer beyond the table's size is simply not listed.
constexpr int kSlots = 32;
constexpr std::size_t kPathBytes = 4096;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a name
  int dirFd = -1;             // the folder the name is in
  char path[kPathBytes];
};
Slot g_slots[kSlots];

int claimSlot(int dirFd, std::string const& name) {
  if (name.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    g_slots[i].dirFd = dirFd;
    std::memcpy(g_slots[i].path, name.c_str(), name.size() + 1);
    // Set last, since 2 tells the handler that folder and name are complete.
    g_slots[i].state.store(2);
    return i;
  }
  return -1;
}

void releaseSlot(int& slot) {
  if (slot < 0) return;
  g_slots[slot].state.store(1);
  g_slots[slot].state.store(0);
  slot = -1;
}
}  // namespace

void AtomicFileWriter::removeOpenTemporaryFiles() {
  for (Slot& s : g_slots) {
    int expected = 2;
    // Taking the entry from 2 to 1 passes over entries still being filled and keeps claimSlot from
    // reusing this one.
    if (s.state.compare_exchange_strong(expected, 1)) ::unlinkat(s.dirFd, s.path, 0);
  }
}

// Only the pointer is kept, so the flag must outlive its use by the writers.
void AtomicFileWriter::setCancelFlag(std::atomic<bool> const* flag) { g_cancel.store(flag); }

bool AtomicFileWriter::cancelled() {
  std::atomic<bool> const* flag = g_cancel.load();
  if (!flag || !flag->load()) return false;
  m_error = "cancelled";
  return true;
}

AtomicFileWriter::AtomicFileWriter(std::string targetPath) : m_target(std::move(targetPath)) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

bool AtomicFileWriter::open() {
  if (cancelled()) return false;
  std::string name;
  // The folder by descriptor from here on (through an anchored folder's own, see Filesystem::anchorFolder):
  // the temporary file and the rename stay in the folder it was when the write began.
  m_dirFd = Filesystem::openParentFolder(m_target, name);
  if (m_dirFd < 0) {
    m_error = name.empty() ? std::string("no file name given")
                           : std::string("cannot open its folder: ") + std::strerror(errno);
    return false;
  }
  m_name = name;
  // O_EXCL with a fresh name instead of mkstemp: the final file then gets the usual 0666 & ~umask.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Process id and counter keep parallel processes and writers apart: target scan.raw, pid 42
    // and counter 0 give .scan.raw.42.0.tmp. If that name is already taken, EEXIST leads to the
    // next number.
    std::string const leaf = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_counter++) + ".tmp";
    int fd = ::openat(m_dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      m_error = std::string("cannot create file in its folder: ") + std::strerror(errno);
      return false;
    }
    m_file = ::fdopen(fd, "wb");
    // m_temporaryLeaf is still empty here, so discard would not find the file; it has to be
    // removed on the spot.
    if (!m_file) {
      ::close(fd);
      ::unlinkat(m_dirFd, leaf.c_str(), 0);
      m_error = "cannot open file for writing";
      return false;
    }
    m_temporaryLeaf = leaf;
    m_temporary = (std::filesystem::path(m_target).parent_path() / leaf).string();
    m_slot = claimSlot(m_dirFd, leaf);
    m_error.clear();
    return true;
  }
  m_error = "cannot find a free temporary name";
  return false;
}

bool AtomicFileWriter::write(void const* data, std::size_t n) {
  if (!m_file || !m_error.empty() || cancelled()) return false;
  if (n != 0 && std::fwrite(data, 1, n, m_file) != n) {
    m_error = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  m_position += n;
  return true;
}

bool AtomicFileWriter::writeAt(std::uint64_t offset, void const* data, std::size_t n) {
  if (!m_file || !m_error.empty()) return false;
  // Only bytes already written may be replaced: after 100 bytes, 4 bytes at offset 96 pass and 4
  // at offset 97 fail.
  if (offset + n > m_position) {
    m_error = "write beyond the end of the file";
    return false;
  }
  // The second seek returns to the end so that the next write appends; m_position does not change.
  if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fwrite(data, 1, n, m_file) != n ||
      fseeko(m_file, static_cast<off_t>(m_position), SEEK_SET) != 0) {
    m_error = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool AtomicFileWriter::commit() {
  if (!m_file || !m_error.empty()) {
    discard();
    if (m_error.empty()) m_error = "file was not opened";
    return false;
  }
  // The data is synced before the rename, so the target's name does not come to stand for content
  // that is not yet on disk. fclose runs even after a failed flush, and its own failure counts
  // too.
  bool ok = std::fflush(m_file) == 0 && ::fsync(::fileno(m_file)) == 0;
  if (std::fclose(m_file) != 0) ok = false;
  m_file = nullptr;
  if (cancelled()) {
    discard();
    return false;
  }
  if (!ok) {
    m_error = std::string("write failed: ") + std::strerror(errno);
    discard();
    return false;
  }
  releaseSlot(m_slot);
  if (::renameat(m_dirFd, m_temporaryLeaf.c_str(), m_dirFd, m_name.c_str()) != 0) {
    // The message is built before discard, whose system calls may change errno.
    m_error = std::string("cannot replace file: ") + std::strerror(errno);
    discard();
    return false;
  }
  Filesystem::noteWritten(m_target, m_dirFd, m_name);
  m_temporary.clear();
  m_temporaryLeaf.clear();
  ::close(m_dirFd);
  m_dirFd = -1;
  return true;
}

void AtomicFileWriter::discard() {
  // The entry goes before the folder is closed: the table holds the descriptor's number, which the
  // system may hand out again.
  releaseSlot(m_slot);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  if (!m_temporaryLeaf.empty()) {
    ::unlinkat(m_dirFd, m_temporaryLeaf.c_str(), 0);
    m_temporary.clear();
    m_temporaryLeaf.clear();
  }
  if (m_dirFd >= 0) ::close(m_dirFd);
  m_dirFd = -1;
}

}  // namespace Tessarin::IO
