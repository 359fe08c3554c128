#include "Core/StagingFolder.h"

#include "Core/FolderAnchors.h"
#include "Core/Log.h"
#include "Core/LogPaths.h"
#include "Core/PathChecks.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace Tessarin::Filesystem {

namespace {

constexpr char const* kCategory = "Core.StagingFolder";
constexpr char kPrevious[] = ".previous";
// Locked by its run for the run's life. A regular file opened for writing, since network file systems emulate
// flock with record locks, which a folder opened for reading cannot take.
constexpr char kLock[] = ".lock";
constexpr char kJournal[] = ".commit";
constexpr char kMarker[] = ".committed";
// The target folder's commit lock (see FolderLock), held by a commit from its journal to its marker and by a
// recovery, so that no two runs decide what a name held at the same time.
constexpr char kCommitLock[] = ".tessarin-commit-lock";
// Version 2 records the folder and, per name, the file moved in and the one it replaced: a recovery acts only on
// files that are still those.
constexpr char kJournalHeader[] = "tessarin-commit 2\n";

std::mutex g_hookMutex;
std::function<bool(std::string_view)> g_hook;

std::atomic<std::atomic<bool> const*> g_cancel{nullptr};
std::mutex g_listenerMutex;
std::function<void(std::string const&, bool)> g_listener;
std::atomic<std::int64_t> g_lockWaitLimitMs{0};

std::chrono::milliseconds lockWaitLimit() {
  std::int64_t const ms = g_lockWaitLimitMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : StagingFolder::kLockWaitLimit;
}

std::string secondsText(std::chrono::milliseconds d) {
  std::int64_t const ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

bool hookSays(std::string_view step) {
  std::function<bool(std::string_view)> hook;
  {
    std::lock_guard lock(g_hookMutex);
    hook = g_hook;
  }
  return hook && hook(step);
}

bool isBookkeeping(fs::path const& relative) {
  return relative == kLock || relative == kJournal || relative == kMarker || relative == kPrevious;
}

class Fd {
public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  explicit operator bool() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

private:
  int m_fd;
};

/// What a name was when a commit saw it: the same inode, size and modification time is the same file.
struct Identity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t sec = 0, nsec = 0;
  bool operator==(Identity const&) const = default;
};

Identity identityOf(struct stat const& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

/// The entry `leaf` of the folder `dirFd`, not followed when it is a link; nullopt when there is none.
std::optional<Identity> entryAt(int dirFd, std::string const& leaf) {
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityOf(st);
}

Fd openFolderAt(int dirFd, std::string const& name) {
  return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool sameInode(std::optional<Identity> const& a, Identity const& b) {
  return a && a->dev == b.dev && a->ino == b.ino;
}

std::optional<Identity> identityOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityOf(st);
}

/// The folder that holds `name` (relative, inside) below the folder `rootFd`, reached without following a
/// symbolic link at any step, and the last part of the name in `leaf`. Invalid with errno set otherwise: ENOENT
/// when a folder on the way is missing (made when `make`; the folders made are appended to `made`, relative to
/// `rootFd`, outermost first), ELOOP or ENOTDIR when one is a link or no folder.
Fd openParentAt(int rootFd, fs::path const& name, std::string& leaf, bool make = false,
                std::vector<std::string>* made = nullptr) {
  std::vector<std::string> parts;
  for (auto const& part : name.lexically_normal()) parts.push_back(part.string());
  if (parts.empty()) {
    errno = EINVAL;
    return Fd();
  }
  leaf = parts.back();
  Fd at(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  std::string path;
  for (std::size_t i = 0; at && i + 1 < parts.size(); ++i) {
    path += (path.empty() ? "" : "/") + parts[i];
    Fd next = openFolderAt(at.get(), parts[i]);
    if (!next && errno == ENOENT && make) {
      if (::mkdirat(at.get(), parts[i].c_str(), 0777) == 0) {
        if (made) made->push_back(path);
      } else if (errno != EEXIST) {
        return Fd();
      }
      next = openFolderAt(at.get(), parts[i]);
    }
    if (!next) return Fd();
    at = std::move(next);
  }
  return at;
}

/// What the first part on the way to `name` below the folder `rootFd` that is no folder is: "a symbolic link",
/// "a file", "a FIFO", ..., with its path below `shownRoot` in `where`; empty when every part is a folder or
/// missing (the way changed meanwhile).
std::string wayBlockedAt(int rootFd, fs::path const& name, fs::path const& shownRoot, std::string& where) {
  std::vector<std::string> parts;
  for (auto const& part : name.lexically_normal()) parts.push_back(part.string());
  Fd at(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  fs::path shown = shownRoot;
  for (std::size_t i = 0; at && i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    struct stat st {};
    if (::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISDIR(st.st_mode)) {
      where = shown.string();
      if (S_ISLNK(st.st_mode)) return "a symbolic link";
      if (S_ISREG(st.st_mode)) return "a file";
      if (S_ISFIFO(st.st_mode)) return "a FIFO";
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
      if (S_ISSOCK(st.st_mode)) return "a socket";
      return "no folder";
    }
    at = openFolderAt(at.get(), parts[i]);
  }
  return {};
}

/// Removes the entry `name` of the folder `dirFd` with everything below it, following no link.
void removeTreeAt(int dirFd, std::string const& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return;
  }
  Fd folder = openFolderAt(dirFd, name);
  if (folder) {
    int const listFd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
      std::vector<std::string> entries;
      while (dirent const* e = ::readdir(list))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
      ::closedir(list);
      for (auto const& entry : entries) removeTreeAt(folder.get(), entry);
    } else if (listFd >= 0) {
      ::close(listFd);
    }
  }
  ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

std::atomic<bool> g_noReplaceRefused{false}, g_linksRefused{false};

/// Moves the entry `from` of the folder `fromDir` to `to` of `toDir` only when no entry `to` is there (EEXIST
/// otherwise): a file that appeared after the journal was written is never replaced unrecorded.
bool moveWithoutReplacingAt(int fromDir, std::string const& from, int toDir, std::string const& to) {
  if (g_noReplaceRefused.load()) errno = EINVAL;
  else if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A file system without the flag: a link fails on an existing name just the same.
  if (g_linksRefused.load()) errno = EPERM;
  else if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
    if (::unlinkat(fromDir, from.c_str(), 0) == 0) return true;
    // Not moved: the new name goes again while it still is that file, so that it keeps the one name it had.
    int const e = errno;
    struct stat st {};
    std::optional<Identity> const linked = entryAt(toDir, to);
    if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(linked, identityOf(st)))
      ::unlinkat(toDir, to.c_str(), 0);
    errno = e;
    return false;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return false;
  // Neither (a FAT or SMB share): a plain rename once the name is seen free. Commits into the folder hold its
  // commit lock, so only a program that takes no part in it could take the name in between.
  struct stat st {};
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // nothing to move, as a rename says
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

/// Takes the file under the name `leaf` of the folder `dirFd` out of it, into the free name `toLeaf` of `toDir`
/// (the staging folder it came from), when it is a file `isOurs` says this run or a killed one moved in: moved
/// first and looked at after, never looked at and then removed, so that a file another program put under the
/// name meanwhile is never taken; such a file goes back under its name. True when the name no longer holds a
/// file of ours; false with errno set otherwise (EEXIST: another file is there), and `keptAt` true when a file
/// of another program could not go back (its name was taken again): it is then under `toLeaf`.
template <typename IsOurs>
bool takeOutAt(int dirFd, std::string const& leaf, int toDir, std::string const& toLeaf, IsOurs isOurs, bool& keptAt) {
  keptAt = false;
  if (!moveWithoutReplacingAt(dirFd, leaf, toDir, toLeaf)) return errno == ENOENT;
  std::optional<Identity> const taken = entryAt(toDir, toLeaf);
  if (taken && isOurs(*taken)) return true;
  if (!moveWithoutReplacingAt(toDir, toLeaf, dirFd, leaf)) keptAt = true;
  errno = EEXIST;
  return false;
}

/// Whether the lock file `st` (the entry `name`, not followed) can be ours: an empty regular file with no other
/// name. Empty when it can, else why not.
std::string notALockFile(struct stat const& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (!S_ISREG(st.st_mode)) return "no regular file";
  if (st.st_nlink != 1) return "a file with another name too";
  if (st.st_size != 0) return "a file that is not empty";
  return {};
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

/// A user by name and number ("alice (uid 1001)"), or by number alone when the system knows no name for it.
std::string userText(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string const number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (" + number + ")";
  return number;
}

/// Whether the user `uid` belongs to the group `gid` (as its primary group or another).
bool isMemberOf(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (found->pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0)
      return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
    groups.resize(static_cast<std::size_t>(count) + 64);
  }
  return false;
}

/// The mode a lock file gets in the folder `folder`: read and write for its owner, for the folder's group when
/// the group may write the folder, and for everyone when everyone may: only those who may write the folder can
/// open it, and so lock it at all.
mode_t lockModeFor(struct stat const& folder) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if (folder.st_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
  if (folder.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
  return mode;
}

/// Whether the lock file `st` could have been made by this program in the folder `folder`, by any user who may
/// write it: its mode is the one lockModeFor gives, its group the folder's when its group may open it, and its
/// owner a user who may write the folder (who else could change its mode, and then hold it). Empty when it
/// could, else why not.
std::string notAsMade(struct stat const& st, struct stat const& folder) {
  mode_t const mode = lockModeFor(folder);
  if ((st.st_mode & 07777) != mode)
    return "its mode is " + modeText(st.st_mode) + ", not " + modeText(mode);
  if ((mode & S_IRWXG) && st.st_gid != folder.st_gid) return "its group is not the folder's";
  bool const writer = st.st_uid == folder.st_uid || (folder.st_mode & S_IWOTH) ||
                      ((folder.st_mode & S_IWGRP) && isMemberOf(st.st_uid, folder.st_gid));
  if (!writer) return "its owner " + userText(st.st_uid) + " may not write the folder";
  return {};
}

std::atomic<bool> g_locksRefused{false};  // for tests: every lock fails as on a file system without locks

/// A write lock (an open file description lock) on the whole file `fd`, not waited for.
bool tryWriteLock(int fd) {
  if (g_locksRefused.load()) {
    errno = ENOLCK;
    return false;
  }
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

std::string lockFailure(std::string const& shown, int e) {
  if (e == ENOLCK)
    return "cannot take its commit lock " + shown + ": its file system refuses locks (" + std::strerror(e) +
           "), so nothing can be saved there; give an output folder on another file system";
  return "cannot take its commit lock " + shown + ": " + std::strerror(e);
}

/// The commit lock of a target folder, waited for with a cancel and a limit, never blocking in the kernel.
///
/// A write lock (an open file description lock) on the empty file ".tessarin-commit-lock" in the folder, opened for
/// writing: only a user who may write the folder can take or hold it, on network file systems too, which lock
/// only files open for writing. It is readable and writable by every user who may write the folder and nobody
/// else, made so under a name of its own and locked before it is put under its name; one found there that this
/// program could not have made so (a copy, a restore, a `touch`, a file of a user who may no longer write the
/// folder), which a reader might hold, is replaced by a fresh one in one rename and never used. It is removed by
/// whoever held it when it lets go; whoever then waited on the removed file sees that and takes the new one.
/// Anything else under that name is refused, neither used nor removed.
class FolderLock {
public:
  FolderLock() = default;
  FolderLock(FolderLock const&) = delete;
  FolderLock& operator=(FolderLock const&) = delete;
  ~FolderLock() { release(); }

  /// Takes the lock of the folder `dirFd` (`shown` in messages); false with `error` set when it cannot be had;
  /// `denied` tells then that the folder may not be written by this user.
  bool acquire(int dirFd, std::string const& shown, std::string& error, bool* denied = nullptr) {
    if (denied) *denied = false;
    std::string const lockShown = (fs::path(shown) / kCommitLock).string();
    auto const start = std::chrono::steady_clock::now();
    std::chrono::milliseconds const limit = lockWaitLimit();
    bool first = true;
    for (;;) {
      Fd fd = openLockFile(dirFd, shown, lockShown, error, denied);
      if (!fd) return false;
      for (;;) {
        if (tryWriteLock(fd.get())) {
          // The file may have been removed by the holder that let go just now, or replaced: then the lock is
          // taken on the file under the name now.
          std::optional<Identity> const held = identityOfFd(fd.get());
          if (held && sameInode(entryAt(dirFd, kCommitLock), *held)) {
            m_dirFd = Fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
            m_identity = *held;
            m_fd = std::move(fd);
            return true;
          }
          break;
        }
        int const e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EACCES) {
          error = lockFailure(lockShown, e);
          return false;
        }
        if (std::atomic<bool> const* cancel = g_cancel.load(); cancel && cancel->load()) {
          error = "stopped while waiting for the commit lock that another process holds";
          return false;
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
          error = "another process has held its commit lock for " + secondsText(limit) + "; giving up";
          return false;
        }
        std::function<void(std::string const&, bool)> listener;
        {
          std::lock_guard lock(g_listenerMutex);
          listener = g_listener;
        }
        if (listener) listener(shown, first);
        else if (first)
          Log::log(Log::Warning, kCategory,
                   "waiting for the commit lock of " + shown + ", which another process holds (at most " +
                       secondsText(limit) + ")");
        first = false;
        // A signal cuts the sleep short: the flag is read at once.
        timespec const pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
        // The holder may have let go and removed the file: look at the name again.
        std::optional<Identity> const held = identityOfFd(fd.get());
        if (!held || !sameInode(entryAt(dirFd, kCommitLock), *held)) break;
      }
    }
  }

  /// Lets go: the lock file goes first, while it is still held and still the one locked.
  /// Lets go as a killed process would: the file stays.
  void abandon() {
    m_fd.reset();
    m_dirFd.reset();
  }

  void release() {
    if (m_fd && m_dirFd && sameInode(entryAt(m_dirFd.get(), kCommitLock), m_identity))
      ::unlinkat(m_dirFd.get(), kCommitLock, 0);
    m_fd.reset();
    m_dirFd.reset();
  }

private:
  static bool deniedErrno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

  /// The lock file to lock, made when it is not there and replaced when this program could not have made it;
  /// a file made here comes back locked already. Invalid with `error` set when it cannot be had or is no lock.
  static Fd openLockFile(int dirFd, std::string const& folderShown, std::string const& shown, std::string& error,
                         bool* denied) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) {
      error = folderShown + ": " + std::strerror(errno);
      return Fd();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      struct stat st {};
      if (::fstatat(dirFd, kCommitLock, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          error = "cannot look at its commit lock " + shown + ": " + std::strerror(errno);
          return Fd();
        }
        bool retry = false;
        Fd fd = makeLockFile(dirFd, folder, shown, error, denied, retry);
        if (fd || !retry) return fd;
        continue;  // made by another run meanwhile
      }
      if (std::string const why = notALockFile(st); !why.empty()) {
        error = shown + " is " + why + ", not a commit lock; it is left as it is (remove it to save here)";
        return Fd();
      }
      if (std::string const why = notAsMade(st, folder); !why.empty()) {
        bool retry = false, asGood = false;
        Fd fd = replaceLockFile(dirFd, folder, st, why, shown, error, denied, retry, asGood);
        if (fd || (!retry && !asGood)) return fd;
        if (!asGood) continue;
      }
      Fd fd(::openat(dirFd, kCommitLock, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!fd) {
        if (errno == ENOENT) continue;  // removed by the holder meanwhile
        if (denied) *denied = deniedErrno(errno);
        error = "cannot open its commit lock " + shown + ": " + std::strerror(errno);
        return Fd();
      }
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
      if (std::string const why = notALockFile(opened); !why.empty()) {
        error = shown + " is " + why + ", not a commit lock; it is left as it is (remove it to save here)";
        return Fd();
      }
      return fd;
    }
    error = "cannot open its commit lock " + shown + ": it keeps changing";
    return Fd();
  }

  /// A fresh lock file, under a name of its own in the folder (`temp`): made as this user makes it (mode, owner,
  /// group) and locked before anyone can find it under the lock's name. A run killed before it is put in place
  /// leaves it as ".tessarin-commit-lock.<pid>.<random>.tmp", which the next run into the folder removes.
  /// Invalid when it cannot be made, with errno in `e`, and `lockRefused` when it was made but cannot be locked.
  static Fd makeFreshLock(int dirFd, struct stat const& folder, std::string& temp, int& e, bool& lockRefused) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    lockRefused = false;
    e = EEXIST;
    for (int attempt = 0; attempt < 16; ++attempt) {
      temp = std::string(kCommitLock) + "." + std::to_string(::getpid()) + ".";
      for (int i = 0; i < 6; ++i) temp += kLetters[random() % (sizeof kLetters - 1)];
      temp += ".tmp";
      Fd fd(::openat(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;
      if (!fd) {
        e = errno;
        return Fd();
      }
      grantToWritersOfFolder(folder, fd.get());
      if (!tryWriteLock(fd.get())) {
        e = errno;
        lockRefused = true;
        ::unlinkat(dirFd, temp.c_str(), 0);
        return Fd();
      }
      return fd;
    }
    return Fd();
  }

  /// A lock file made under the free name, locked. `retry` when another run made one meanwhile.
  static Fd makeLockFile(int dirFd, struct stat const& folder, std::string const& shown, std::string& error,
                         bool* denied, bool& retry) {
    std::string temp;
    int made = 0;
    bool lockRefused = false;
    Fd fd = makeFreshLock(dirFd, folder, temp, made, lockRefused);
    if (!fd) {
      if (denied) *denied = !lockRefused && deniedErrno(made);
      error = lockRefused ? lockFailure(shown, made) : "cannot make its commit lock " + shown + ": " + std::strerror(made);
      return fd;
    }
    // Put in place only while the name is free: another run's lock file is never replaced.
    if (!g_noReplaceRefused.load() &&
        ::renameat2(dirFd, temp.c_str(), dirFd, kCommitLock, RENAME_NOREPLACE) == 0)
      return fd;
    int e = g_noReplaceRefused.load() ? EINVAL : errno;
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
      if (g_linksRefused.load()) {
        e = EPERM;
      } else if (::linkat(dirFd, temp.c_str(), dirFd, kCommitLock, 0) == 0) {
        if (::unlinkat(dirFd, temp.c_str(), 0) == 0) return fd;
        e = errno;
        // Under two names it would be refused by every later run: it goes again, still held by this one.
        std::optional<Identity> const mine = identityOfFd(fd.get());
        if (mine && sameInode(entryAt(dirFd, kCommitLock), *mine)) ::unlinkat(dirFd, kCommitLock, 0);
        ::unlinkat(dirFd, temp.c_str(), 0);
        error = "cannot make its commit lock " + shown + ": " + std::strerror(e);
        return Fd();
      } else {
        e = errno;
      }
      if (e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK) {
        // Neither (a FAT or SMB share, which keep no modes of their own): made under its name at once.
        ::unlinkat(dirFd, temp.c_str(), 0);
        fd = Fd(::openat(dirFd, kCommitLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
          retry = errno == EEXIST;
          if (denied) *denied = deniedErrno(errno);
          error = "cannot make its commit lock " + shown + ": " + std::strerror(errno);
          return Fd();
        }
        grantToWritersOfFolder(folder, fd.get());
        return fd;
      }
    }
    ::unlinkat(dirFd, temp.c_str(), 0);
    retry = e == EEXIST || e == ENOENT;  // another run's lock file, or its own name taken away meanwhile
    error = "cannot make its commit lock " + shown + ": " + std::strerror(e);
    return Fd();
  }

  /// The lock file `st` (`why`: not as this program makes it) replaced by a fresh one, locked, in one exchange of
  /// names: whoever holds the old file holds nothing anyone waits on. `asGood` when the fresh file comes out as
  /// the old one is (a file system or a user that can make it no other way): the old one is used. `retry` when
  /// the name changed meanwhile.
  static Fd replaceLockFile(int dirFd, struct stat const& folder, struct stat const& st, std::string const& why,
                            std::string const& shown, std::string& error, bool* denied, bool& retry, bool& asGood) {
    std::string temp;
    int failed = 0;
    bool lockRefused = false;
    Fd fd = makeFreshLock(dirFd, folder, temp, failed, lockRefused);
    if (!fd) {
      if (denied) *denied = !lockRefused && deniedErrno(failed);
      error = lockRefused ? lockFailure(shown, failed)
                          : "cannot replace its commit lock " + shown + " (" + why + "): " + std::strerror(failed);
      return fd;
    }
    struct stat made {};
    if (::fstat(fd.get(), &made) == 0 && (made.st_mode & 07777) == (st.st_mode & 07777) &&
        made.st_uid == st.st_uid && made.st_gid == st.st_gid) {
      ::unlinkat(dirFd, temp.c_str(), 0);
      asGood = true;
      return Fd();
    }
    bool exchanged = false;
    int e = EINVAL;
    if (!g_noReplaceRefused.load()) {
      exchanged = ::renameat2(dirFd, temp.c_str(), dirFd, kCommitLock, RENAME_EXCHANGE) == 0;
      e = errno;
    }
    if (exchanged) {
      // What came out is the file judged here, or (replaced meanwhile by another run) it goes back.
      if (sameInode(entryAt(dirFd, temp), identityOf(st))) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return fd;
      }
      if (::renameat2(dirFd, temp.c_str(), dirFd, kCommitLock, RENAME_EXCHANGE) == 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        retry = true;
        return Fd();
      }
      return fd;  // the other file stays under the name of this run's, for the next run to remove
    }
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
      // No exchange (NFS): one rename over it. Only two runs replacing the same file at the same moment could
      // each take the other's for the one they judged.
      if (::renameat(dirFd, temp.c_str(), dirFd, kCommitLock) == 0) return fd;
      e = errno;
    }
    ::unlinkat(dirFd, temp.c_str(), 0);
    if (e == ENOENT) {
      retry = true;
      return Fd();
    }
    if ((e == EPERM || e == EACCES) && st.st_uid != ::geteuid())
      error = shown + " is no commit lock this program could have made (" + why + "), and it belongs to " +
              userText(st.st_uid) + ", so this user may not replace it here; ask " + userText(st.st_uid) +
              " or the owner of the folder to remove it";
    else
      error = "cannot replace its commit lock " + shown + " (" + why + "): " + std::strerror(e);
    return Fd();
  }

  /// Every user who may write the folder may open the lock file for writing, and nobody else: its group and
  /// the others get what they get on the folder, its group is the folder's, and made by the superuser in
  /// another user's folder, it is that user's.
  static void grantToWritersOfFolder(struct stat const& folder, int fd) {
    // Ownership first: a change of owner clears nothing a mode set afterwards needs.
    if (::geteuid() == 0 && folder.st_uid != 0) {
      [[maybe_unused]] int const changed = ::fchown(fd, folder.st_uid, folder.st_gid);
    } else if (folder.st_mode & S_IWGRP) {
      [[maybe_unused]] int const changed = ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
    }
    ::fchmod(fd, lockModeFor(folder));
  }

  Fd m_fd;
  Fd m_dirFd;
  Identity m_identity;
};

/// The entries of the folder `dirFd` but "." and "..".
std::vector<std::string> entriesAt(int dirFd) {
  std::vector<std::string> entries;
  int const listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
    // A duplicate shares the position of every earlier listing through the folder's descriptor.
    ::rewinddir(list);
    while (dirent const* e = ::readdir(list))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
    ::closedir(list);
  } else if (listFd >= 0) {
    ::close(listFd);
  }
  return entries;
}

/// Every entry but folders below the folder `dirFd` (relative to it, with `prefix`), following no link, leaving out
/// the bookkeeping at the top.
void filesAt(int dirFd, std::string const& prefix, std::vector<fs::path>& out) {
  for (std::string const& entry : entriesAt(dirFd)) {
    if (prefix.empty() && isBookkeeping(entry)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(prefix + entry);
    } else if (Fd sub = openFolderAt(dirFd, entry)) {
      filesAt(sub.get(), prefix + entry + "/", out);
    }
  }
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t const n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool syncFolderFd(int fd) {
  // Some file systems cannot flush a folder (EINVAL): their renames are as durable as they get.
  return ::fsync(fd) == 0 || errno == EINVAL;
}

/// A small file `name` of the folder `dirFd` written and flushed, then the folder flushed: on disk before anything
/// that follows. `error` gets the system's reason.
bool writeDurablyAt(int dirFd, char const* name, std::string_view text, std::string& error) {
  int const fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  int const saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || !syncFolderFd(dirFd)) {
    error = std::strerror(ok ? errno : saved);
    return false;
  }
  return true;
}

/// One name of a commit: "R" (a file of that name was there: it goes aside) or "N" (a new name), the file that
/// moves in, and for "R" the file it replaces.
struct Entry {
  char kind = 'N';
  std::string name;
  Identity moved;
  Identity replaced;
};

void appendIdentity(std::string& text, Identity const& id) {
  for (std::uint64_t v : {id.dev, id.ino, id.size, static_cast<std::uint64_t>(id.sec), static_cast<std::uint64_t>(id.nsec)})
    text += std::to_string(v) + ' ';
}

/// The journal: the header, the target folder ("F", device and inode), then per name its kind, the identities
/// and the name, ended by a NUL (names may hold any other byte).
std::string journalText(Identity const& folder, std::vector<Entry> const& entries) {
  std::string text = kJournalHeader;
  text += "F " + std::to_string(folder.dev) + ' ' + std::to_string(folder.ino) + '\n';
  for (Entry const& e : entries) {
    text += e.kind;
    text += ' ';
    appendIdentity(text, e.moved);
    if (e.kind == 'R') appendIdentity(text, e.replaced);
    text += e.name;
    text += '\0';
  }
  return text;
}

enum class JournalState { Complete, CutShort, Foreign };

/// Reads a number and the blank after it.
bool readNumber(std::string_view& text, std::uint64_t& out) {
  std::size_t const blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos || blank > 20) return false;
  std::uint64_t v = 0;
  auto const [ptr, ec] = std::from_chars(text.data(), text.data() + blank, v);
  if (ec != std::errc() || ptr != text.data() + blank) return false;
  out = v;
  text.remove_prefix(blank + 1);
  return true;
}

bool readIdentity(std::string_view& text, Identity& id) {
  std::uint64_t sec = 0, nsec = 0;
  if (!readNumber(text, id.dev) || !readNumber(text, id.ino) || !readNumber(text, id.size) ||
      !readNumber(text, sec) || !readNumber(text, nsec))
    return false;
  id.sec = static_cast<std::int64_t>(sec);
  id.nsec = static_cast<std::int64_t>(nsec);
  return true;
}

/// The journal's text read: Complete, CutShort (a kill while it was written: its commit moved nothing yet) or
/// Foreign (another version's, another folder's, or no journal at all).
JournalState parseJournal(std::string const& text, Identity const& folder, std::vector<Entry>& entries) {
  std::string_view rest(text);
  if (!rest.starts_with(kJournalHeader)) return std::string_view(kJournalHeader).starts_with(rest) ? JournalState::CutShort : JournalState::Foreign;
  rest.remove_prefix(sizeof kJournalHeader - 1);
  std::size_t const eol = rest.find('\n');
  if (eol == std::string_view::npos) return JournalState::CutShort;
  std::string lineText(rest.substr(0, eol + 1));
  lineText.back() = ' ';
  std::string_view fields(lineText);
  Identity recorded;
  if (!fields.starts_with("F ")) return JournalState::Foreign;
  fields.remove_prefix(2);
  if (!readNumber(fields, recorded.dev) || !readNumber(fields, recorded.ino) || !fields.empty())
    return JournalState::Foreign;
  if (recorded.dev != folder.dev || recorded.ino != folder.ino) return JournalState::Foreign;
  rest.remove_prefix(eol + 1);
  while (!rest.empty()) {
    std::size_t const end = rest.find('\0');
    if (end == std::string_view::npos) return JournalState::CutShort;
    std::string_view item = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    Entry e;
    if (item.size() < 2 || (item[0] != 'R' && item[0] != 'N') || item[1] != ' ') return JournalState::Foreign;
    e.kind = item[0];
    item.remove_prefix(2);
    if (!readIdentity(item, e.moved) || (e.kind == 'R' && !readIdentity(item, e.replaced)) || item.empty())
      return JournalState::Foreign;
    e.name = std::string(item);
    entries.push_back(std::move(e));
  }
  return JournalState::Complete;
}

/// A relative name that stays inside its folder.
bool staysInside(fs::path const& name) {
  if (name.empty() || name.is_absolute()) return false;
  for (auto const& part : name.lexically_normal())
    if (part == ".." || part == ".") return false;
  return true;
}

/// Removes the staging folder `stagingFd`, the entry `name` of the folder `dirFd` (a finished commit's, or one
/// whose commit is undone): everything else first, the marker and the journal last, so that a stop half-way
/// leaves a folder the next recovery reads the same. Its contents go through its own descriptor, and the entry
/// only while it is still that folder: one renamed or swapped for a link meanwhile takes nothing else with it.
/// No link inside is followed. False when the hook stopped it (asked only when `askHook`).
bool removeStaging(int dirFd, std::string const& name, int stagingFd, bool askHook = true) {
  auto stop = [&](std::string_view step) { return askHook && hookSays(step); };
  if (stop("remove aside files")) return false;
  removeTreeAt(stagingFd, kPrevious);
  if (stop("remove staged files")) return false;
  for (auto const& entry : entriesAt(stagingFd))
    if (entry != kMarker && entry != kJournal && entry != kLock) removeTreeAt(stagingFd, entry);
  if (stop("remove journal")) return false;
  ::unlinkat(stagingFd, kJournal, 0);
  if (stop("remove marker")) return false;
  ::unlinkat(stagingFd, kMarker, 0);
  if (stop("remove folder")) return false;
  ::unlinkat(stagingFd, kLock, 0);
  std::optional<Identity> const self = identityOfFd(stagingFd);
  if (self && sameInode(entryAt(dirFd, name), *self)) ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  return true;
}

void leaveAlone(fs::path const& staging, std::string const& why) {
  Log::log(Log::Warning, kCategory, "the staging folder " + staging.string() + " is left alone: " + why);
}

/// What a run that ended without cleaning up (SIGKILL, a power cut) left in its staging folder, taken only when
/// this user made it for this folder and the files its journal names are still the ones it recorded.
void recoverStaging(int dirFd, fs::path const& dir, std::string const& stagingName) {
  fs::path const stagingPath = dir / stagingName;
  struct stat folderSt {};
  if (::fstat(dirFd, &folderSt) != 0) return;
  Fd staging = openFolderAt(dirFd, stagingName);
  struct stat st {};
  if (!staging || ::fstat(staging.get(), &st) != 0) return;  // gone meanwhile, or a link: not a staging folder
  if (st.st_uid != ::geteuid())
    return leaveAlone(stagingPath, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");

  std::optional<Identity> const marker = entryAt(staging.get(), kMarker);
  if (marker) {
    // Finished: the new files are in place; the earlier ones it kept aside are no longer wanted.
    removeStaging(dirFd, stagingName, staging.get());
    return;
  }
  bool const hasPrevious = entryAt(staging.get(), kPrevious).has_value();
  std::vector<Entry> entries;
  JournalState state = JournalState::Foreign;
  {
    Fd journal(::openat(staging.get(), kJournal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat js {};
    if (!journal && errno == ENOENT) {
      state = JournalState::CutShort;  // none written: the commit had not begun
    } else if (journal && ::fstat(journal.get(), &js) == 0 && S_ISREG(js.st_mode) && js.st_uid == ::geteuid() &&
               js.st_size < (std::int64_t(1) << 30)) {
      std::string text;
      char buffer[65536];
      for (;;) {
        ssize_t const n = ::read(journal.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      state = parseJournal(text, identityOf(folderSt), entries);
    }
  }
  if (state == JournalState::Foreign)
    return leaveAlone(stagingPath, "it holds no journal of a commit into this folder");
  if (state == JournalState::CutShort) {
    // Nothing was moved before the journal was on disk; files put aside without one were put there by no commit.
    if (hasPrevious) return leaveAlone(stagingPath, "it holds files put aside but no journal of them");
    removeStaging(dirFd, stagingName, staging.get());
    return;
  }

  Fd previous = openFolderAt(staging.get(), kPrevious);
  if (!previous && hasPrevious) return leaveAlone(stagingPath, kPrevious + std::string(" is no folder"));

  // Every name checked before anything is done: one that fails leaves the whole folder as it is.
  enum class Action { None, PutBack, KeepAside, Remove };
  std::vector<Action> actions(entries.size(), Action::None);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry const& e = entries[i];
    fs::path const name(e.name);
    if (!staysInside(name) || isBookkeeping(*name.begin()))
      return leaveAlone(stagingPath, "its journal names " + e.name + ", not a file inside the folder");
    std::string leaf;
    std::optional<Identity> target;
    Fd parent = openParentAt(dirFd, name, leaf);
    if (parent) target = entryAt(parent.get(), leaf);
    else if (errno != ENOENT)
      return leaveAlone(stagingPath, "the way to " + (dir / name).string() + " leads through a symbolic link or a file");
    std::optional<Identity> aside;
    if (e.kind == 'R' && previous) {
      Fd asideParent = openParentAt(previous.get(), name, leaf);
      if (asideParent) aside = entryAt(asideParent.get(), leaf);
      else if (errno != ENOENT) return leaveAlone(stagingPath, "what it put aside for " + e.name + " is no file");
      if (aside && *aside != e.replaced)
        return leaveAlone(stagingPath, "the file it holds put aside for " + e.name + " is not the one it put aside");
    }
    if (aside && (!target || *target == e.moved)) actions[i] = Action::PutBack;
    else if (aside) actions[i] = Action::KeepAside;
    else if (target && *target == e.moved) actions[i] = Action::Remove;
    // Otherwise never moved, already undone, or replaced since by another run: nothing of this commit is there.
  }

  bool undone = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry const& e = entries[i];
    fs::path const name(e.name);
    fs::path const shown = dir / name;
    std::string leaf;
    auto isMoved = [&](Identity const& id) { return id == e.moved; };
    fs::path const keptAs = stagingPath / name;
    if (actions[i] == Action::PutBack) {
      if (hookSays("put back")) return;
      Fd asideParent = openParentAt(previous.get(), name, leaf);
      Fd parent = openParentAt(dirFd, name, leaf, true);
      std::string stagedLeaf;
      Fd stagedParent = openParentAt(staging.get(), name, stagedLeaf, true);
      bool kept = false;
      // The killed run's own file is taken out of the way first (never looked at and then removed), and the
      // earlier one goes back only into a free name.
      bool ok = asideParent && parent && stagedParent && entryAt(asideParent.get(), leaf) == e.replaced &&
                takeOutAt(parent.get(), leaf, stagedParent.get(), stagedLeaf, isMoved, kept);
      if (ok && hookSays("put back earlier")) return;
      ok = ok && moveWithoutReplacingAt(asideParent.get(), leaf, parent.get(), leaf);
      if (!ok) {
        int const why = errno;
        std::string const earlier = "; the earlier file is kept as " + (stagingPath / kPrevious / name).string();
        Log::log(Log::Warning, kCategory,
                 "cannot put back " + shown.string() + ", kept aside by a run that was killed: " +
                     (kept ? "another program's file put under its name meanwhile is kept as " + keptAs.string() + earlier
                      : why == EEXIST ? "another file has taken its name" + earlier
                                      : std::string(std::strerror(why)) + earlier));
        undone = false;
      }
    } else if (actions[i] == Action::KeepAside) {
      Log::log(Log::Warning, kCategory,
               "cannot put back " + shown.string() + ", kept aside by a run that was killed: another file has " +
                   "taken its name; the earlier file is kept as " + (stagingPath / kPrevious / name).string());
      undone = false;
    } else if (actions[i] == Action::Remove) {
      // A new name moved in: the killed run's file goes, into its staging folder, which goes.
      if (hookSays("remove new file")) return;
      Fd parent = openParentAt(dirFd, name, leaf);
      std::string stagedLeaf;
      Fd stagedParent = openParentAt(staging.get(), name, stagedLeaf, true);
      bool kept = false;
      if (parent && stagedParent && !takeOutAt(parent.get(), leaf, stagedParent.get(), stagedLeaf, isMoved, kept) &&
          kept) {
        Log::log(Log::Warning, kCategory,
                 "cannot take back " + shown.string() + ", moved in by a run that was killed: another program's " +
                     "file put under its name meanwhile is kept as " + keptAs.string());
        undone = false;
      }
    }
  }
  if (undone) removeStaging(dirFd, stagingName, staging.get());
}

}  // namespace

bool syncDirectory(std::string const& folder) {
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool const ok = syncFolderFd(fd);
  ::close(fd);
  return ok;
}

bool copyFileDurably(std::string const& from, std::string const& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string leaf;
  Fd folder(openParentFolder(to, leaf));
  if (!folder) return false;
  // A temporary name first: a failed copy leaves what `to` held.
  static std::atomic<unsigned> counter{0};
  std::string const temporary =
      "." + leaf + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".copy.tmp";
  Fd out(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return false;
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t const n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fsync(out.get()) == 0;
  ok = ::close(out.release()) == 0 && ok;
  ok = ok && ::renameat(folder.get(), temporary.c_str(), folder.get(), leaf.c_str()) == 0;
  if (!ok) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  noteWritten(to, folder.get(), leaf);
  return true;
}

void StagingFolder::setFileSystemRefusalsForTesting(bool noReplace, bool links, bool locks) {
  g_noReplaceRefused.store(noReplace);
  g_linksRefused.store(links);
  g_locksRefused.store(locks);
}

void StagingFolder::setStepHookForTesting(std::function<bool(std::string_view step)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

void StagingFolder::setCancelFlag(std::atomic<bool> const* flag) { g_cancel.store(flag); }

void StagingFolder::setLockWaitListener(std::function<void(std::string const& folder, bool first)> listener) {
  std::lock_guard lock(g_listenerMutex);
  g_listener = std::move(listener);
}

void StagingFolder::setLockWaitLimitForTesting(std::chrono::milliseconds limit) {
  g_lockWaitLimitMs.store(limit.count());
}

StagingFolder::StagingFolder(std::string target) : m_target(std::move(target)) {}

StagingFolder::~StagingFolder() { discard(); }

bool StagingFolder::die(std::string_view step) {
  if (!hookSays(step)) return false;
  abandon();
  return true;
}

std::string const& StagingFolder::open(std::string& error) {
  if (!m_path.empty()) return m_path;
  std::string const prefix = kPrefix + std::to_string(::getpid()) + ".";
  std::string const base = (fs::path(m_target) / prefix).string();
  std::string failure;
  // The target folder is held open from here on: every later step goes through this descriptor.
  Fd target(::open(m_target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target) {
    error = "cannot make a staging folder " + base + "*: " + std::strerror(errno);
    return m_path;
  }
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // A unique name (a process id alone is not unique across hosts or PID namespaces sharing the folder), locked
  // for the life of the run. Another run's recovery may have taken the folder between its making and the lock,
  // or someone who may rename entries of the folder put another in its place; then another is made.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    if (::mkdirat(target.get(), name.c_str(), 0700) != 0) {
      failure = std::strerror(errno);
      if (errno == EEXIST) continue;
      break;
    }
    Fd staging = openFolderAt(target.get(), name);
    std::optional<Identity> const made = staging ? identityOfFd(staging.get()) : std::nullopt;
    struct stat st {};
    if (!made || ::fstat(staging.get(), &st) != 0 || st.st_uid != ::geteuid()) {
      failure = "it was taken away while it was being made";
      continue;
    }
    int const fd = ::openat(staging.get(), kLock, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = std::strerror(errno);
      if (errno == ENOENT) continue;  // the folder went meanwhile
      break;
    }
    // A file system without locks (flock fails with ENOLCK) still gets its folder; the recovery then takes it
    // for held, and leaves it.
    bool const locked = ::flock(fd, LOCK_EX) == 0 || errno != EINTR;
    std::optional<Identity> const held = identityOfFd(fd);
    if (locked && held && sameInode(entryAt(staging.get(), kLock), *held) &&
        sameInode(entryAt(target.get(), name), *made)) {
      m_lock = fd;
      m_targetFd = target.release();
      m_stagingFd = staging.release();
      m_path = (fs::path(m_target) / name).string();
      // The writers reach it through its descriptor, whatever its name leads to later.
      Filesystem::anchorFolder(m_path, m_stagingFd);
      // Messages name the files where they will be, never this private folder.
      Log::showPathAs(m_path, m_target);
      return m_path;
    }
    ::close(fd);
    failure = "it was taken away while it was being made";
  }
  error = "cannot make a staging folder " + base + "*: " + failure;
  m_path.clear();
  return m_path;
}

std::vector<std::string> StagingFolder::files() const {
  std::vector<std::string> out;
  if (m_path.empty()) return out;
  std::vector<fs::path> found;
  filesAt(m_stagingFd, {}, found);
  std::sort(found.begin(), found.end());
  for (fs::path const& p : found) out.push_back(p.string());
  return out;
}

bool StagingFolder::commit(std::vector<std::string> const& names, std::vector<std::string>& written,
                           std::string& error) {
  if (m_path.empty()) {
    if (names.empty()) return true;
    error = m_target + ": no staging folder to commit from";
    return false;
  }
  fs::path const shownTarget(m_target);
  fs::path const staging(m_path);
  // What stands in the way of a name's folder, in the output folder or in the staging folder (swapped meanwhile
  // by whoever may rename entries there); `otherwise` when nothing does any more.
  auto wayToFolder = [&](int rootFd, fs::path const& name, std::string const& otherwise) {
    std::string where;
    std::string const kind = wayBlockedAt(rootFd, name, shownTarget, where);
    if (kind == "a symbolic link")
      return ": its folder is reached through a symbolic link (" + where + "), not followed out of the output folder " + m_target;
    if (!kind.empty()) return ": its folder " + where + " is " + kind + ", not a folder";
    return ": " + otherwise;
  };
  auto stagedWay = [&](fs::path const& name, std::string const& otherwise) {
    std::string where;
    std::string const kind = wayBlockedAt(m_stagingFd, name, shownTarget, where);
    if (!kind.empty()) return ": the folder it was staged in was replaced by " + kind + " meanwhile";
    return ": " + otherwise;
  };

  // From here to the marker no other commit into the folder decides what a name holds: what this one records
  // as new stays new until it is done or undone.
  FolderLock folderLock;
  // A stop by the test hook leaves the lock file, as a kill would.
  auto die = [&](std::string_view step) {
    if (!this->die(step)) return false;
    folderLock.abandon();
    return true;
  };
  std::string failure;
  if (!names.empty()) {
    if (die("take lock")) return false;
    std::string why;
    if (!folderLock.acquire(m_targetFd, m_target, why)) failure = "into " + m_target + ": " + why;
  }

  // The names, checked, and what each target holds: the journal, on disk before anything moves.
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (auto const& name : names) {
    if (!failure.empty()) break;
    fs::path const relative(name);
    if (!seen.insert(relative.lexically_normal().string()).second) continue;
    fs::path const target = shownTarget / relative;
    if (!staysInside(relative) || isBookkeeping(*relative.begin())) {
      failure = target.string() + ": not a name inside the output folder";
      break;
    }
    // A folder on the way that is a link is not followed: it may lead anywhere. (Folders are made only when the
    // files move: a refused commit leaves no folder behind.)
    std::string leaf;
    Fd parent = openParentAt(m_targetFd, relative, leaf);
    if (!parent && errno != ENOENT) {
      failure = target.string() + wayToFolder(m_targetFd, relative, std::strerror(errno));
      break;
    }
    struct stat st {};
    bool const there = parent && ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISDIR(st.st_mode)) {
      failure = target.string() + ": a folder is in the way";
      break;
    }
    if (there && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // A device or a FIFO is not replaced by a file: whoever made it did not mean it for the outputs.
      failure = target.string() + ": " + specialFileKind(target.string()) + " is in the way";
      break;
    }
    Entry entry;
    entry.name = relative.lexically_normal().string();
    if (there) {
      entry.kind = 'R';
      entry.replaced = identityOf(st);
    }
    std::string stagedLeaf;
    Fd stagedParent = openParentAt(m_stagingFd, relative, stagedLeaf);
    if (!stagedParent || ::fstatat(stagedParent.get(), stagedLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = target.string() + stagedWay(relative, std::strerror(errno));
      break;
    }
    // The file that was written: what lands in the folder is checked against it.
    entry.moved = identityOf(st);
    if (auto const written = writtenIdentity(m_path, entry.name);
        written && (written->first != entry.moved.dev || written->second != entry.moved.ino)) {
      failure = target.string() + ": the file staged for it is not the one this run wrote";
      break;
    }
    entries.push_back(std::move(entry));
  }
  if (failure.empty() && !entries.empty()) {
    std::optional<Identity> const folderId = identityOfFd(m_targetFd);
    if (!folderId) {
      failure = m_target + ": " + std::strerror(errno);
    } else {
      if (die("write journal")) return false;
      std::string journalError;
      if (!writeDurablyAt(m_stagingFd, kJournal, journalText(*folderId, entries), journalError))
        failure = "into " + m_target + ": cannot write the commit journal: " + journalError;
    }
  }

  struct Moved {
    fs::path target;
    std::string leaf;
    Fd parent, stagedParent, aside;
    Identity identity;
    bool replaced = false;  ///< the earlier file of the name is aside
    bool in = false;        ///< the staged file was moved in
    bool foreign = false;  ///< what the name holds after the move is not the file written
  };
  std::vector<Moved> moved;
  // Folders whose entries changed, by inode, flushed before the marker.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Fd> touched;
  auto touch = [&](int fd) {
    if (std::optional<Identity> const id = identityOfFd(fd); id && !touched.count({id->dev, id->ino}))
      touched.emplace(std::make_pair(id->dev, id->ino), Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
  };
  std::vector<std::string> made;  // folders the commit made in the target, relative, outermost first
  for (Entry const& entry : entries) {
    if (!failure.empty()) break;
    fs::path const name(entry.name);
    fs::path const target = shownTarget / name;
    Moved m;
    m.target = target;
    m.identity = entry.moved;
    std::size_t const madeBefore = made.size();
    m.parent = openParentAt(m_targetFd, name, m.leaf, true, &made);
    if (!m.parent) {
      failure = target.string() + wayToFolder(m_targetFd, name, "cannot make its folder: " + std::string(std::strerror(errno)));
      break;
    }
    for (std::size_t i = madeBefore; i < made.size(); ++i) {
      std::string leaf;
      if (Fd above = openParentAt(m_targetFd, made[i], leaf)) touch(above.get());
    }
    std::string stagedLeaf;
    m.stagedParent = openParentAt(m_stagingFd, name, stagedLeaf);
    if (!m.stagedParent) {
      failure = target.string() + stagedWay(name, std::strerror(errno));
      break;
    }
    if (entry.kind == 'R') {
      // Kept aside until every file is in place, to be put back when a later one fails.
      std::string asideLeaf;
      m.aside = openParentAt(m_stagingFd, fs::path(kPrevious) / name, asideLeaf, true);
      if (!m.aside) {
        failure = target.string() + ": cannot put it aside: " + std::strerror(errno);
        break;
      }
      if (die("put aside")) return false;
      if (::renameat(m.parent.get(), m.leaf.c_str(), m.aside.get(), m.leaf.c_str()) == 0) {
        m.replaced = true;
        touch(m.parent.get());
        touch(m.aside.get());
        // What went aside is what the journal names: a recovery puts back only that.
        if (entryAt(m.aside.get(), m.leaf) != entry.replaced) {
          failure = target.string() + ": it changed while it was being replaced";
          moved.push_back(std::move(m));  // put back with the rest
          break;
        }
      } else if (errno != ENOENT) {
        failure = target.string() + ": cannot replace it: " + std::strerror(errno);
        break;
      }
    }
    if (die("move in")) return false;
    if (!moveWithoutReplacingAt(m.stagedParent.get(), stagedLeaf, m.parent.get(), m.leaf)) {
      int const saved = errno;
      failure = target.string() + ": " +
                (saved == EEXIST ? std::string("another file took its name while it was being saved")
                                 : std::string(std::strerror(saved)));
      if (m.replaced) moved.push_back(std::move(m));  // its earlier file goes back with the rest, if it can
      break;
    }
    m.in = true;
    touch(m.parent.get());
    touch(m.stagedParent.get());
    moved.push_back(std::move(m));
    if (die("check moved")) return false;
    // Only the file this run wrote is handed over under the name.
    if (!sameInode(entryAt(moved.back().parent.get(), moved.back().leaf), entry.moved)) {
      moved.back().foreign = true;
      failure = target.string() + ": what the folder holds under its name after the move is not the file this run wrote";
      break;
    }
  }
  if (failure.empty()) {
    if (die("flush folders")) return false;
    touch(m_targetFd);
    for (auto const& [id, fd] : touched)
      if (!fd || !syncFolderFd(fd.get())) {
        failure = m_target + ": cannot flush its folders to disk: " + std::strerror(errno);
        break;
      }
  }
  if (failure.empty() && !entries.empty()) {
    if (die("write marker")) return false;
    std::string markerError;
    if (!writeDurablyAt(m_stagingFd, kMarker, "done\n", markerError))
      failure = "into " + m_target + ": cannot mark the commit finished: " + markerError;
  }
  if (!failure.empty()) {
    bool allBack = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (die("take back")) return false;
      fs::path const relative = fs::path(it->target).lexically_relative(shownTarget);
      if (it->foreign) {
        // Refused: out of the folder, into the staging folder that goes.
        if (!moveWithoutReplacingAt(it->parent.get(), it->leaf, it->stagedParent.get(), it->leaf))
          failure += "; it cannot be taken out of the folder (" + std::string(std::strerror(errno)) + ")";
      } else if (it->in) {
        // Only this commit's own file goes.
        Identity const ours = it->identity;
        bool kept = false;
        if (!takeOutAt(it->parent.get(), it->leaf, it->stagedParent.get(), it->leaf,
                       [&](Identity const& id) { return id.dev == ours.dev && id.ino == ours.ino; }, kept) &&
            kept) {
          allBack = false;
          failure += "; another program's file put under the name " + it->target.string() +
                     " meanwhile is kept as " + (staging / relative).string();
        }
      }
      // Back only into a free name: a file another program put there meanwhile is never replaced.
      if (it->replaced && !moveWithoutReplacingAt(it->aside.get(), it->leaf, it->parent.get(), it->leaf)) {
        int const e = errno;
        allBack = false;
        fs::path const kept = staging / kPrevious / relative;
        failure += "; the earlier " + it->target.string() + " cannot be put back (" +
                   (e == EEXIST ? std::string("another file took its name") : std::string(std::strerror(e))) +
                   "): it is kept as " + kept.string();
      }
    }
    // Innermost first; only an empty one goes.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      std::string leaf;
      if (Fd parent = openParentAt(m_targetFd, *it, leaf)) ::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
    }
    error = failure;
    // An earlier file that could not go back stays with the journal, for the next recovery to try again.
    m_keep = !allBack;
    discard();
    folderLock.release();
    return false;
  }
  folderLock.release();
  m_committed = true;
  m_handedOver.clear();
  for (auto const& m : moved) {
    written.push_back(m.target.string());
    m_handedOver.emplace_back(m.target.string(), std::make_pair(m.identity.dev, m.identity.ino));
  }
  return true;
}

std::vector<std::string> StagingFolder::pathsLeadingElsewhere() const {
  std::vector<std::string> out;
  for (auto const& [path, id] : m_handedOver) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != id.first ||
        static_cast<std::uint64_t>(st.st_ino) != id.second)
      out.push_back(path);
  }
  return out;
}

bool StagingFolder::targetMovedOrReplaced() const {
  struct stat st {};
  std::optional<Identity> const opened = m_targetFd >= 0 ? identityOfFd(m_targetFd) : std::nullopt;
  return !opened || ::stat(m_target.c_str(), &st) != 0 || !sameInode(identityOf(st), *opened);
}

void StagingFolder::finish() {
  if (m_path.empty()) return;
  // A stop by the test hook leaves the folder as a killed run would.
  if (m_committed || !m_keep)
    removeStaging(m_targetFd, fs::path(m_path).filename().string(), m_stagingFd, m_committed);
  abandon();
}

void StagingFolder::abandon() {
  if (!m_path.empty()) {
    Log::forgetPath(m_path);
    Filesystem::releaseFolderAnchor(m_path);
  }
  for (int* fd : {&m_lock, &m_stagingFd, &m_targetFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  m_path.clear();
  m_committed = false;
  m_keep = false;
  m_handedOver.clear();
}

void StagingFolder::discard() { finish(); }

bool recoverStagingFolders(std::string const& folder, std::string& error) {
  Fd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return true;  // a folder this run cannot change
  std::vector<std::string> stagings;
  for (std::string const& name : entriesAt(dirFd.get())) {
    struct stat st {};
    if (name.starts_with(StagingFolder::kPrefix) &&
        ::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      stagings.push_back(name);
  }
  if (stagings.empty()) return true;
  // Not while another run commits into the folder: its journal and its files are not in step yet.
  FolderLock folderLock;
  std::string why;
  bool denied = false;
  if (!folderLock.acquire(dirFd.get(), folder, why, &denied)) {
    if (denied) return true;  // a folder this user may not write: nothing here can be changed either
    error = folder + ": " + why;
    return false;
  }
  std::sort(stagings.begin(), stagings.end());
  fs::path const dir(folder);
  for (auto const& name : stagings) {
    fs::path const shown = dir / name;
    Fd staging = openFolderAt(dirFd.get(), name);
    struct stat st {};
    if (!staging || ::fstat(staging.get(), &st) != 0) continue;  // gone meanwhile
    if (st.st_uid != ::geteuid()) {
      leaveAlone(shown, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
      continue;
    }
    // A run's own folder holds its lock file, made before anything else: without one it is no run's, unless it
    // is empty (a run killed before it made the file).
    struct stat lockSt {};
    if (::fstatat(staging.get(), kLock, &lockSt, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && ::unlinkat(dirFd.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
      leaveAlone(shown, "it holds no lock file of a run (" + std::string(kLock) + ")");
      continue;
    }
    if (!S_ISREG(lockSt.st_mode) || lockSt.st_uid != ::geteuid() || lockSt.st_nlink != 1) {
      leaveAlone(shown, "its " + std::string(kLock) + " is not the lock file of a run of this user");
      continue;
    }
    Fd lock(::openat(staging.get(), kLock, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!lock || ::fstat(lock.get(), &opened) != 0 || opened.st_ino != lockSt.st_ino || opened.st_dev != lockSt.st_dev) {
      leaveAlone(shown, "its " + std::string(kLock) + " cannot be opened: " + std::strerror(errno));
      continue;
    }
    // Held by a live run: not ours. The lock stays held while the folder is emptied, so a run that is just
    // making a folder of that name waits and then sees that it went.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) recoverStaging(dirFd.get(), dir, name);
  }
  folderLock.release();
  return true;
}

void recoverStagingFolders(std::string const& folder) {
  std::string error;
  if (!recoverStagingFolders(folder, error)) Log::log(Log::Warning, kCategory, "no clean-up of " + error);
}

}  // namespace Tessarin::Filesystem
