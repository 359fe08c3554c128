#include "Lib/IO/AtomicFileWriter.h"

#include "Lib/IO/InputFile.h"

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
  char path[kPathBytes];
};
Slot g_slots[kSlots];

int claimSlot(std::string const& path) {
  if (path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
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
    if (s.state.compare_exchange_strong(expected, 1)) ::unlink(s.path);
  }
}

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
  std::filesystem::path target(m_target);
  std::filesystem::path folder = target.parent_path();
  std::string name = target.filename().string();
  if (name.empty()) {
    m_error = "no file name given";
    return false;
  }
  // O_EXCL with a fresh name instead of mkstemp: the final file then gets the usual 0666 & ~umask.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        (folder / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_counter++) + ".tmp"))
            .string();
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      m_error = std::string("cannot create file in its folder: ") + std::strerror(errno);
      return false;
    }
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
      ::close(fd);
      ::unlink(candidate.c_str());
      m_error = "cannot open file for writing";
      return false;
    }
    m_temporary = candidate;
    m_slot = claimSlot(candidate);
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
  if (offset + n > m_position) {
    m_error = "write beyond the end of the file";
    return false;
  }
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
  if (std::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
    m_error = std::string("cannot replace file: ") + std::strerror(errno);
    discard();
    return false;
  }
  m_temporary.clear();
  return true;
}

void AtomicFileWriter::discard() {
  releaseSlot(m_slot);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  if (!m_temporary.empty()) {
    ::unlink(m_temporary.c_str());
    m_temporary.clear();
  }
}

}  // namespace Tessarin::IO
