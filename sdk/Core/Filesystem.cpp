/*
 * Wraps std::filesystem and POSIX calls so that failures come back as false, empty or nullopt.
 * Both writeFileAtomic overloads end in writeThroughFolder, which creates, flushes and renames a
 * temporary file relative to one folder descriptor and then reports it to noteWritten. The three
 * type queries ask anchoredEntryType first and look at the path itself only when that gives none.
 * Reading and listing go by the path alone.
 */
#include "Core/Filesystem.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "Core/FolderAnchors.h"
#include "Core/Log.h"
#include "Core/PathChecks.h"

namespace fs = std::filesystem;

namespace Tessarin::Filesystem {

namespace {
constexpr char const* kCategory = "Core.Filesystem";

// The pid tells processes apart, the counter the calls within one, and eight random hex digits
// cover a pid that is used again, as in 4711-0-09af31c2.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  // One engine per thread, since mt19937_64 may not be shared without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<std::uint64_t>(
                                              std::chrono::steady_clock::now().time_since_epoch().count())};
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%d-%u-%08llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(rng() & 0xffffffffu));
  return buffer;
}

std::string temporaryLeafFor(std::string const& leaf) { return "." + leaf + ".tmp-" + uniqueSuffix(); }

/// `content` into the file `path`: a temporary file in its folder, flushed and renamed over it, all relative to
/// the folder opened once (through an anchored folder's descriptor, see Filesystem::anchorFolder).
bool writeThroughFolder(std::string const& path, std::string_view content) {
  std::string leaf;
  // `make` stays false, so a missing parent folder fails the write instead of being created.
  int const dirFd = openParentFolder(path, leaf);
  if (dirFd < 0) {
    Log::log(Log::Error, kCategory, "Cannot open the folder of '" + path + "': " + std::strerror(errno));
    return false;
  }
  std::string const temp = temporaryLeafFor(leaf);
  // O_EXCL fails on a name already taken, so another writer's temporary file is never reused. The
  // renamed file brings this mode along (less the umask), not the mode of the file it replaces.
  int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    Log::log(Log::Error, kCategory, "Cannot create a file beside '" + path + "': " + std::strerror(errno));
    ::close(dirFd);
    return false;
  }
  size_t written = 0;
  bool ok = true;
  // write may take only part of the data: of 10 bytes, 6 and then 4. Empty content skips the loop
  // and leaves an empty file.
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the final name on incomplete data.
  if (ok && ::fsync(fd) != 0) ok = false;
  int savedErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    Log::log(Log::Error, kCategory, "Cannot write '" + path + "': " + std::strerror(savedErrno));
    ::unlinkat(dirFd, temp.c_str(), 0);
    ::close(dirFd);
    return false;
  }
  // Both names are in one folder, so the rename is atomic: readers see the old file or the new
  // one. A link at `leaf` is itself replaced, not followed.
  if (::renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) != 0) {
    Log::log(Log::Error, kCategory, "Cannot replace '" + path + "': " + std::strerror(errno));
    ::unlinkat(dirFd, temp.c_str(), 0);
    ::close(dirFd);
    return false;
  }
  // Must follow the rename, as the identity is looked up under `leaf`, and must precede the close
  // of `dirFd`.
  noteWritten(path, dirFd, leaf);
  ::close(dirFd);
  return true;
}
}  // namespace

// Below an anchored folder (a run's staging folder) as the writers see it, through the folder's descriptor:
// its path may lead elsewhere by now.
bool exists(std::string const& path) {
  // A type of 0 means nothing is there and ends the query without trying the path. Below an anchor
  // a link counts as existing whatever it points to; elsewhere fs::exists follows it.
  if (auto const type = anchoredEntryType(path)) return *type != 0;
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool isDirectory(std::string const& path) {
  // Below an anchor a link to a folder keeps its link type and gives false; elsewhere the link is
  // followed.
  if (auto const type = anchoredEntryType(path)) return *type == S_IFDIR;
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool isFile(std::string const& path) {
  if (auto const type = anchoredEntryType(path)) return *type == S_IFREG;
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

std::string notAFile(std::string const& path) {
  if (path.empty()) return {};
  struct stat link {};
  // lstat sees the link itself: ENOENT here means nothing at all is there, whereas a link to a
  // missing target passes and fails only in the stat below.
  if (::lstat(path.c_str(), &link) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0)
    return S_ISLNK(link.st_mode) ? "a symbolic link that loops or leads nowhere" : std::strerror(errno);
  if (S_ISREG(target.st_mode)) return {};
  if (S_ISDIR(target.st_mode)) return "a folder";
  if (S_ISFIFO(target.st_mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode)) return "a device";
  if (S_ISSOCK(target.st_mode)) return "a socket";
  return "not a regular file";
}

bool createDirectories(std::string const& path) { return makeFolders(path); }

std::vector<std::string> listFiles(std::string const& directory, bool recursive) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return out;
  if (recursive) {
    // Links to folders are not descended into. An error while advancing ends the walk, and what
    // was found so far is returned.
    for (auto it = fs::recursive_directory_iterator(directory, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) out.push_back(it->path().string());
  } else {
    for (auto it = fs::directory_iterator(directory, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) out.push_back(it->path().string());
  }
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> listEntries(std::string const& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return out;
  for (auto it = fs::directory_iterator(directory, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> listDirectories(std::string const& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return out;
  // Links to folders are included, as is_directory follows them. A folder that cannot be opened
  // gives an empty list, like a missing one.
  for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::uint64_t> fileSize(std::string const& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// False also when nothing was there, unlike removeAll. An empty folder is removed too, and a link
// goes without its target.
bool removeFile(std::string const& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

bool removeAll(std::string const& path) {
  std::error_code ec;
  // A missing path sets no error, so it counts as removed.
  fs::remove_all(path, ec);
  return !ec;
}

// Goes through readText, so for a moment the content is held in memory twice.
std::optional<std::vector<std::uint8_t>> readBytes(std::string const& path) {
  std::optional<std::string> text = readText(path);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::optional<std::string> readText(std::string const& path) {
  std::error_code ec;
  // Checked before opening, because opening a named pipe would block until a writer appears.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof(buffer));
    // The last read comes up short and fails the stream, yet gcount still holds its bytes. A file
    // of 70000 bytes arrives as 65536 and then 4464.
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so only badbit marks a read error.
  if (in.bad()) return std::nullopt;
  return out;
}

bool writeFileAtomic(std::string const& path, std::string_view content) {
  if (path.empty()) return false;
  return writeThroughFolder(path, content);
}

bool writeFileAtomic(std::string const& path, std::function<bool(std::ostream&)> const& writer) {
  if (path.empty() || !writer) return false;
  // The writer fills memory first; the disk is not touched until it has succeeded.
  std::ostringstream out(std::ios::binary);
  bool ok = false;
  try {
    ok = writer(out);
  } catch (std::exception const& e) {
    Log::log(Log::Error, kCategory, "Writing '" + path + "' failed: " + e.what());
    ok = false;
  }
  if (!ok || !out.good()) {
    Log::log(Log::Error, kCategory, "Writing '" + path + "' failed; the previous file is kept.");
    return false;
  }
  return writeThroughFolder(path, out.view());
}

std::string nameTooLong(std::string const& path) {
  // PATH_MAX counts the terminating null, NAME_MAX does not.
  std::size_t const pathMax = PATH_MAX - 1, nameMax = NAME_MAX;
  // A relative path is measured with the current folder in front: /data and a/b.txt give 5 + 1 + 7
  // = 13.
  std::size_t const length = path.starts_with('/') ? path.size() : currentDirectory().size() + 1 + path.size();
  if (length > pathMax)
    return "the path is " + std::to_string(length) + " characters long; a path takes at most " +
           std::to_string(pathMax) + " (name too long)";
  for (auto const& part : fs::path(path)) {
    std::string const name = part.string();
    if (name.size() > nameMax)
      return "its part '" + name.substr(0, 24) + "...' is " + std::to_string(name.size()) +
             " characters long; a name takes at most " + std::to_string(nameMax) + " (name too long)";
  }
  return {};
}

std::string specialFileKind(std::string const& path) {
  struct stat st {};
  // stat follows links, so a link that leads nowhere gives an empty result here, while notAFile
  // reports it.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "no regular file";
}

std::string tempDirectory() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

std::string createTemporaryDirectory(std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::path(tempDirectory()) / (std::string(prefix) + "-" + uniqueSuffix());
    std::error_code ec;
    // create_directory returns false without an error when the name exists, so true means this
    // call made the folder. Any failure is retried with a new suffix, up to 100 times.
    if (fs::create_directory(p, ec) && !ec) return p.string();
  }
  return {};
}

// The path is tested but not created, so it is known to be free only at that moment.
std::string randomPath(std::string const& directory, std::string_view extension) {
  std::string dir = directory.empty() ? tempDirectory() : directory;
  while (true) {
    std::string name = "tmp-" + uniqueSuffix();
    // Both nii and .nii add .nii to the name.
    if (!extension.empty()) name += (extension.front() == '.' ? "" : ".") + std::string(extension);
    std::string p = joinPath(dir, name);
    if (!exists(p)) return p;
  }
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // An absolute `b` replaces `a`: /data joined with /tmp/x gives /tmp/x.
  return (fs::path(a) / fs::path(b)).string();
}

// Trailing slashes go first, so /a/b/ gives /a, where parent_path alone would give /a/b. The root
// stays its own parent.
std::string parentPath(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).parent_path().string();
}

// Trailing slashes are kept here, so /a/b/ has an empty file name.
std::string fileName(std::string_view path) { return fs::path(path).filename().string(); }

std::string stem(std::string_view path) { return fs::path(path).stem().string(); }

std::string extension(std::string_view path) {
  std::string e = fs::path(path).extension().string();
  return e.empty() ? e : e.substr(1);
}

std::string fullExtension(std::string_view path) {
  std::string name = fileName(path);
  // The leading dot of a hidden name does not start an extension: .a.nii.gz gives nii.gz, and
  // .profile gives nothing.
  size_t dot = name.find('.', name.empty() || name[0] != '.' ? 0 : 1);
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string absolute(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  // Normalised as text only: a/../b becomes b even if a is a link, and nothing has to exist.
  return ec ? std::string(path) : p.lexically_normal().string();
}

// With base /data/run, ../x becomes /data/x. An empty base leaves the path as given, and a
// relative base gives a relative result.
std::string resolveAgainst(std::string_view path, std::string_view base) {
  fs::path p(path);
  if (p.is_absolute() || base.empty()) return std::string(path);
  return (fs::path(base) / p).lexically_normal().string();
}

std::string currentDirectory() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// A variable set to nothing gives an empty string, not none. The value is copied because a later
// setenv may invalidate the pointer.
std::optional<std::string> getEnvironment(std::string const& name) {
  char const* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Replaces an existing value. setenv is not thread-safe, so no other thread may be using the
// environment meanwhile.
bool setEnvironment(std::string const& name, std::string const& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unsetEnvironment(std::string const& name) { return ::unsetenv(name.c_str()) == 0; }

}  // namespace Tessarin::Filesystem
