/*
 * Keeps a process-wide table of open folders and resolves paths below them by walking from the
 * stored descriptor. openParentFolder and makeFolders look a path up there first and otherwise use
 * the path itself, while anchoredEntryType answers none. A writer calls openParentFolder, puts its
 * file in place, then calls noteWritten, whose records writtenIdentity hands back. One mutex
 * guards the table, its descriptors and the records.
 */
#include "Core/FolderAnchors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace Tessarin::Filesystem {

namespace {

// Owns `fd` but has no destructor: whoever replaces or erases an entry must close it first.
// `written` maps a relative path to device and inode.
struct Anchor {
  int fd = -1;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> written;
};

std::mutex g_mutex;
std::map<std::string, Anchor> g_anchors;  // by absolute, normal path

// Gives keys and lookups one spelling: /run/./out/ becomes /run/out. Links are not resolved.
std::string normalFor(std::string const& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

/// The anchor below which `normal` lies, and the rest of the path relative to it; null when none.
Anchor* anchorOf(std::string const& normal, std::string& relative) {
  for (auto& [path, anchor] : g_anchors)
    if (normal.size() > path.size() + 1 && normal.compare(0, path.size(), path) == 0 && normal[path.size()] == '/') {
      relative = normal.substr(path.size() + 1);
      return &anchor;
    }
  return nullptr;
}

/// The folder `parts` below the folder `fd`, following no link; missing ones made when `make`.
int openBelow(int fd, std::vector<std::string> const& parts, bool make) {
  // Working on a duplicate lets the loop close each step while the anchor's own descriptor stays
  // open; with no parts the duplicate is the result.
  int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  for (std::string const& part : parts) {
    if (at < 0) return -1;
    // O_NOFOLLOW does not stop "..", which would climb out of the anchor.
    if (part == ".." || part == ".") {
      ::close(at);
      errno = EINVAL;
      return -1;
    }
    // O_NOFOLLOW covers only the last component of a path, hence one part at a time.
    int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means another process made the entry in between; the second openat decides whether
      // it is a folder.
      if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
        int const e = errno;
        ::close(at);
        errno = e;
        return -1;
      }
      next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // close may change errno, which callers report.
    int const e = errno;
    ::close(at);
    errno = e;
    at = next;
  }
  return at;
}

std::vector<std::string> partsOf(std::string const& relative) {
  std::vector<std::string> parts;
  for (auto const& part : fs::path(relative)) parts.push_back(part.string());
  return parts;
}

}  // namespace

void anchorFolder(std::string const& path, int fd) {
  int const own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // On failure an earlier anchor of this path stays in force.
  if (own < 0) return;
  std::lock_guard lock(g_mutex);
  Anchor& anchor = g_anchors[normalFor(path)];
  if (anchor.fd >= 0) ::close(anchor.fd);
  // Anchoring a path again also drops the files recorded for it.
  anchor = Anchor{own, {}};
}

void releaseFolderAnchor(std::string const& path) {
  std::lock_guard lock(g_mutex);
  auto it = g_anchors.find(normalFor(path));
  if (it == g_anchors.end()) return;
  ::close(it->second.fd);
  g_anchors.erase(it);
}

int openParentFolder(std::string const& path, std::string& leaf, bool make) {
  fs::path const given(path);
  leaf = given.filename().string();
  // A path ending in a slash, such as out/, has no file name and is refused.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    errno = EINVAL;
    return -1;
  }
  std::string const normal = normalFor(path);
  {
    std::lock_guard lock(g_mutex);
    std::string relative;
    if (Anchor* anchor = anchorOf(normal, relative)) {
      std::vector<std::string> parts = partsOf(relative);
      leaf = parts.back();
      parts.pop_back();
      // Runs under the lock, so the anchor cannot be released during the walk.
      return openBelow(anchor->fd, parts, make);
    }
  }
  fs::path const parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
  // makeFolders takes g_mutex itself, so the lock above must be gone by now. Its result is not
  // needed: a missing folder makes open fail.
  if (make) makeFolders(parent.string());
  return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::optional<unsigned> anchoredEntryType(std::string const& path) {
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(g_mutex);
  std::string const normal = normalFor(path);
  struct stat st {};
  if (auto it = g_anchors.find(normal); it != g_anchors.end())
    return ::fstat(it->second.fd, &st) == 0 ? static_cast<unsigned>(st.st_mode & S_IFMT) : 0u;
  std::string relative;
  Anchor* anchor = anchorOf(normal, relative);
  if (!anchor) return std::nullopt;
  std::vector<std::string> parts = partsOf(relative);
  std::string const leaf = parts.back();
  parts.pop_back();
  int const fd = openBelow(anchor->fd, parts, false);
  // 0 rather than none, so that the caller does not fall back to the path.
  if (fd < 0) return 0u;
  unsigned const type = ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode & S_IFMT : 0u;
  ::close(fd);
  return type;
}

bool makeFolders(std::string const& path) {
  if (path.empty()) return false;
  {
    std::lock_guard lock(g_mutex);
    std::string relative;
    std::string const normal = normalFor(path);
    if (g_anchors.count(normal)) return true;
    if (Anchor* anchor = anchorOf(normal, relative)) {
      int const fd = openBelow(anchor->fd, partsOf(relative), true);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  // Judged by the outcome, as create_directories also returns false for a folder that already
  // exists.
  return fs::is_directory(path, ec);
}

void noteWritten(std::string const& path, int dirFd, std::string const& leaf) {
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  std::lock_guard lock(g_mutex);
  std::string relative;
  if (Anchor* anchor = anchorOf(normalFor(path), relative))
    anchor->written[relative] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> writtenIdentity(std::string const& anchor,
                                                                        std::string const& relative) {
  std::lock_guard lock(g_mutex);
  auto it = g_anchors.find(normalFor(anchor));
  if (it == g_anchors.end()) return std::nullopt;
  // Records are keyed by normal paths, so a/./b.nii finds a/b.nii.
  auto found = it->second.written.find(fs::path(relative).lexically_normal().string());
  if (found == it->second.written.end()) return std::nullopt;
  return found->second;
}

}  // namespace Tessarin::Filesystem
