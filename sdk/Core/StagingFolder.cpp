#include "Core/StagingFolder.h"

#include "Core/Log.h"
#include "Core/LogPaths.h"
#include "Core/PathChecks.h"

#include <fcntl.h>
#include <signal.h>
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
// Held in the target folder by a commit from its journal to its marker and by a recovery, so that no two runs
// decide what a name held at the same time. Removed by its holder when done.
constexpr char kFolderLock[] = ".tessarin-commit.lock";
// Version 2 records the folder and, per name, the file moved in and the one it replaced: a recovery acts only on
// files that are still those.
constexpr char kJournalHeader[] = "tessarin-commit 2\n";

std::mutex g_hookMutex;
std::function<bool(std::string_view)> g_hook;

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

/// The folder that holds `name` (relative, inside) below the folder `rootFd`, reached without following a
/// symbolic link at any step, and the last part of the name in `leaf`. Invalid with errno set otherwise: ENOENT
/// when a folder on the way is missing (made when `make`), ELOOP or ENOTDIR when one is a link or no folder.
Fd openParentAt(int rootFd, fs::path const& name, std::string& leaf, bool make = false) {
  std::vector<std::string> parts;
  for (auto const& part : name.lexically_normal()) parts.push_back(part.string());
  if (parts.empty()) {
    errno = EINVAL;
    return Fd();
  }
  leaf = parts.back();
  Fd at(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; at && i + 1 < parts.size(); ++i) {
    Fd next = openFolderAt(at.get(), parts[i]);
    if (!next && errno == ENOENT && make && (::mkdirat(at.get(), parts[i].c_str(), 0777) == 0 || errno == EEXIST))
      next = openFolderAt(at.get(), parts[i]);
    if (!next) return Fd();
    at = std::move(next);
  }
  return at;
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

/// Moves `from` to `to` only when no entry `to` is there (EEXIST otherwise): a file that appeared after the
/// journal was written is never replaced unrecorded.
bool moveWithoutReplacing(fs::path const& from, fs::path const& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

/// The lock of a target folder (see kFolderLock), waited for.
class FolderLock {
public:
  FolderLock() = default;
  FolderLock(FolderLock const&) = delete;
  FolderLock& operator=(FolderLock const&) = delete;
  /// Closed as a killed run's would be: the file stays, for the next holder to remove.
  ~FolderLock() = default;

  /// False with `error` set when the lock file cannot be made; a file system without locks is taken as held.
  bool acquire(fs::path const& dir, std::string& error) {
    m_path = dir / kFolderLock;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      Fd fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) {
        error = m_path.string() + ": " + std::strerror(errno);
        return false;
      }
      int rc;
      while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0 && errno != ENOLCK) {
        error = m_path.string() + ": " + std::strerror(errno);
        return false;
      }
      // The holder before removed the file while this run waited: that lock guards nothing any more.
      struct stat held {}, there {};
      if (::fstat(fd.get(), &held) == 0 && ::lstat(m_path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
          held.st_ino == there.st_ino) {
        m_fd = std::move(fd);
        return true;
      }
    }
    error = m_path.string() + ": it keeps being taken away";
    return false;
  }

  /// Done: the file goes (while still held), then the lock.
  void release() {
    if (!m_fd) return;
    ::unlink(m_path.c_str());
    m_fd.reset();
  }

private:
  fs::path m_path;
  Fd m_fd;
};

/// The files below `root`, relative to it, sorted, leaving out the bookkeeping at the top.
std::vector<fs::path> filesBelow(fs::path const& root, bool skipBookkeeping = true) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path const relative = it->path().lexically_relative(root);
    if (skipBookkeeping && it.depth() == 0 && isBookkeeping(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory(ec)) out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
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

/// A small file written and flushed, then its folder flushed: on disk before anything that follows.
bool writeDurably(fs::path const& path, std::string_view text, std::string& error) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  int const saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || !syncDirectory(path.parent_path().string())) {
    error = path.string() + ": " + std::strerror(ok ? errno : saved);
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

bool processGone(std::string const& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  return ::kill(static_cast<pid_t>(std::stoi(text)), 0) != 0 && errno == ESRCH;
}

/// Removes the staging folder `name` of the folder `dirFd` (a finished commit's, or one whose commit is undone):
/// everything else first, the marker and the journal last, so that a stop half-way leaves a folder the next
/// recovery reads the same. No link inside is followed. False when the hook stopped it.
bool removeStaging(int dirFd, std::string const& name) {
  Fd staging = openFolderAt(dirFd, name);
  if (!staging) return true;  // gone already
  if (hookSays("remove aside files")) return false;
  removeTreeAt(staging.get(), kPrevious);
  if (hookSays("remove staged files")) return false;
  {
    int const listFd = ::fcntl(staging.get(), F_DUPFD_CLOEXEC, 0);
    std::vector<std::string> entries;
    if (DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
      while (dirent const* e = ::readdir(list)) {
        std::string const entry = e->d_name;
        if (entry != "." && entry != ".." && entry != kMarker && entry != kJournal && entry != kLock)
          entries.push_back(entry);
      }
      ::closedir(list);
    } else if (listFd >= 0) {
      ::close(listFd);
    }
    for (auto const& entry : entries) removeTreeAt(staging.get(), entry);
  }
  if (hookSays("remove journal")) return false;
  ::unlinkat(staging.get(), kJournal, 0);
  if (hookSays("remove marker")) return false;
  ::unlinkat(staging.get(), kMarker, 0);
  if (hookSays("remove folder")) return false;
  staging.reset();
  removeTreeAt(dirFd, name);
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
    removeStaging(dirFd, stagingName);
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
    removeStaging(dirFd, stagingName);
    return;
  }

  Fd previous = openFolderAt(staging.get(), kPrevious);
  if (!previous && hasPrevious) return leaveAlone(stagingPath, kPrevious + std::string(" is no folder"));

  // Every name checked before anything is done: one that fails leaves the whole folder as it is.
  enum class Action { None, PutBack, Remove };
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
    else if (target && *target == e.moved) actions[i] = Action::Remove;
    // Otherwise never moved, already undone, or replaced since by another run: nothing of this commit is there.
  }

  bool undone = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry const& e = entries[i];
    fs::path const name(e.name);
    fs::path const shown = dir / name;
    std::string leaf;
    if (actions[i] == Action::PutBack) {
      if (hookSays("put back")) return;
      Fd asideParent = openParentAt(previous.get(), name, leaf);
      Fd parent = openParentAt(dirFd, name, leaf, true);
      bool ok = asideParent && parent;
      if (ok) {
        std::optional<Identity> const target = entryAt(parent.get(), leaf);
        // Looked at again just before: only this commit's own file is replaced.
        ok = entryAt(asideParent.get(), leaf) == e.replaced && (!target || *target == e.moved) &&
             ::renameat(asideParent.get(), leaf.c_str(), parent.get(), leaf.c_str()) == 0;
      }
      if (!ok) {
        Log::log(Log::Warning, kCategory,
                 "cannot put back " + shown.string() + ", kept aside by a run that was killed: " + std::strerror(errno));
        undone = false;
      }
    } else if (actions[i] == Action::Remove) {
      // A new name moved in: the killed run's file goes.
      if (hookSays("remove new file")) return;
      Fd parent = openParentAt(dirFd, name, leaf);
      if (parent && entryAt(parent.get(), leaf) == e.moved) ::unlinkat(parent.get(), leaf.c_str(), 0);
    }
  }
  if (undone) removeStaging(dirFd, stagingName);
}

}  // namespace

bool syncDirectory(std::string const& folder) {
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot flush a folder (EINVAL): their renames are as durable as they get.
  bool const ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

bool copyFileDurably(std::string const& from, std::string const& to) {
  std::error_code ec;
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(to, ec);
    return false;
  }
  int const fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  bool const ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) fs::remove(to, ec);
  return ok;
}

void StagingFolder::setStepHookForTesting(std::function<bool(std::string_view step)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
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
  std::string const base = (fs::path(m_target) / (kPrefix + std::to_string(::getpid()) + ".")).string();
  std::string failure;
  // A unique name (a process id alone is not unique across hosts or PID namespaces sharing the folder), locked
  // for the life of the run. Another run's recovery may have taken the folder between mkdtemp and flock; then
  // it is no longer the one at that path, and another is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = base + "XXXXXX";
    if (!::mkdtemp(name.data())) {
      failure = std::strerror(errno);
      break;
    }
    std::string const lock = (fs::path(name) / kLock).string();
    int const fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = std::strerror(errno);
      if (errno == ENOENT) continue;  // the folder went meanwhile
      break;
    }
    // A file system without locks (flock fails with ENOLCK) still gets its folder; the recovery then takes it
    // for held, and leaves it.
    bool const locked = ::flock(fd, LOCK_EX) == 0 || errno != EINTR;
    struct stat held {}, there {};
    if (locked && ::fstat(fd, &held) == 0 && ::stat(lock.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino) {
      m_lock = fd;
      m_path = name;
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
  for (fs::path const& p : filesBelow(m_path)) out.push_back(p.string());
  return out;
}

bool StagingFolder::commit(std::vector<std::string> const& names, std::vector<std::string>& written,
                           std::string& error) {
  if (m_path.empty()) {
    if (names.empty()) return true;
    error = m_target + ": no staging folder to commit from";
    return false;
  }
  std::error_code ec;
  fs::path const staging(m_path);
  fs::path const previous = staging / kPrevious;
  fs::path const root = fs::weakly_canonical(fs::absolute(m_target, ec), ec);

  // From here to the marker no other commit into the folder decides what a name holds: what this one records
  // as new stays new until it is done or undone.
  FolderLock folderLock;
  std::string failure;
  if (!names.empty() && !folderLock.acquire(m_target, failure)) failure = "cannot lock the folder: " + failure;

  // The names, checked, and what each target holds: the journal, on disk before anything moves.
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (auto const& name : names) {
    if (!failure.empty()) break;
    fs::path const relative(name);
    if (!seen.insert(relative.lexically_normal().string()).second) continue;
    fs::path const target = fs::path(m_target) / relative;
    if (!staysInside(relative) || isBookkeeping(*relative.begin())) {
      failure = target.string() + ": not a name inside the output folder";
      break;
    }
    if (relative.has_parent_path()) {
      // A folder inside the target that leads out of it (a symlink) is not followed. (Made only when the
      // files move: a refused commit leaves no folder behind.)
      fs::path const parent = fs::weakly_canonical(target.parent_path(), ec);
      fs::path const inside = parent.lexically_relative(root);
      if (ec || inside.empty() || *inside.begin() == "..") {
        failure = target.string() + ": its folder leads out of the output folder " + m_target;
        break;
      }
    }
    fs::file_status const there = fs::symlink_status(target, ec);
    if (fs::is_directory(there)) {
      failure = target.string() + ": a folder is in the way";
      break;
    }
    if (fs::exists(there) && !fs::is_regular_file(there) && !fs::is_symlink(there)) {
      // A device or a FIFO is not replaced by a file: whoever made it did not mean it for the outputs.
      failure = target.string() + ": " + specialFileKind(target.string()) + " is in the way";
      break;
    }
    Entry entry;
    entry.name = relative.lexically_normal().string();
    struct stat st {};
    if (::lstat((staging / entry.name).c_str(), &st) != 0) {
      failure = target.string() + ": " + std::strerror(errno);
      break;
    }
    entry.moved = identityOf(st);
    if (fs::exists(there) && ::lstat(target.c_str(), &st) == 0) {
      entry.kind = 'R';
      entry.replaced = identityOf(st);
    }
    entries.push_back(std::move(entry));
  }
  if (failure.empty() && !entries.empty()) {
    struct stat folderSt {};
    if (::stat(m_target.c_str(), &folderSt) != 0) {
      failure = m_target + ": " + std::strerror(errno);
    } else {
      if (die("write journal")) return false;
      std::string journalError;
      if (!writeDurably(staging / kJournal, journalText(identityOf(folderSt), entries), journalError))
        failure = "cannot write the commit journal " + journalError;
    }
  }

  struct Moved {
    fs::path target;
    fs::path name;
    Identity identity;
    bool replaced;
  };
  std::vector<Moved> moved;
  std::set<std::string> folders;  // touched, flushed before the marker
  std::vector<fs::path> made;     // folders the commit made in the target, deepest first per file
  for (Entry const& entry : entries) {
    if (!failure.empty()) break;
    fs::path const name(entry.name);
    fs::path const target = fs::path(m_target) / name;
    bool replaced = false;
    std::vector<fs::path> missing;
    for (fs::path p = target.parent_path(); !p.empty() && p != fs::path(m_target) && !fs::exists(p, ec);
         p = p.parent_path())
      missing.push_back(p);
    if (!missing.empty()) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        failure = target.string() + ": cannot make its folder: " + ec.message();
        break;
      }
      made.insert(made.end(), missing.begin(), missing.end());
      for (auto const& m : missing) folders.insert(m.parent_path().string());
    }
    if (entry.kind == 'R') {
      // Kept aside until every file is in place, to be put back when a later one fails.
      fs::create_directories((previous / name).parent_path(), ec);
      if (die("put aside")) return false;
      fs::rename(target, previous / name, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        failure = target.string() + ": cannot replace it: " + ec.message();
        break;
      }
      replaced = !ec;
      folders.insert((previous / name).parent_path().string());
    }
    if (die("move in")) return false;
    if (!moveWithoutReplacing(staging / name, target)) {
      int const saved = errno;
      failure = target.string() + ": " +
                (saved == EEXIST ? std::string("another file took its name while it was being saved")
                                 : std::string(std::strerror(saved)));
      if (replaced) fs::rename(previous / name, target, ec);
      break;
    }
    moved.push_back({target, name, entry.moved, replaced});
    folders.insert(target.parent_path().string());
  }
  if (failure.empty()) {
    if (die("flush folders")) return false;
    for (auto const& folder : folders)
      if (!syncDirectory(folder)) {
        failure = folder + ": cannot flush it to disk: " + std::strerror(errno);
        break;
      }
  }
  if (failure.empty() && !entries.empty()) {
    if (die("write marker")) return false;
    std::string markerError;
    if (!writeDurably(staging / kMarker, "done\n", markerError))
      failure = "cannot mark the commit finished: " + markerError;
  }
  if (!failure.empty()) {
    bool allBack = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (die("take back")) return false;
      if (it->replaced) {
        fs::rename(previous / it->name, it->target, ec);
        if (ec) {
          allBack = false;
          failure += "; the earlier " + it->target.string() + " cannot be put back (" + ec.message() +
                     "): it is kept aside until the next run into the folder";
        }
      } else {
        // Only this commit's own file goes.
        struct stat st {};
        if (::lstat(it->target.c_str(), &st) == 0 && identityOf(st) == it->identity) ::unlink(it->target.c_str());
      }
    }
    // Deepest first; only an empty one goes.
    std::sort(made.begin(), made.end(), [](fs::path const& a, fs::path const& b) { return a.native().size() > b.native().size(); });
    for (auto const& m : made) fs::remove(m, ec);
    error = failure;
    // An earlier file that could not go back stays with the journal, for the next recovery to try again.
    m_keep = !allBack;
    discard();
    folderLock.release();
    return false;
  }
  folderLock.release();
  m_committed = true;
  for (auto const& m : moved) written.push_back(m.target.string());
  return true;
}

void StagingFolder::finish() {
  if (m_path.empty()) return;
  // A stop by the test hook leaves the folder as a killed run would.
  if (m_committed || !m_keep) {
    Fd dir(::open(m_target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string const name = fs::path(m_path).filename().string();
    if (!dir) {
      // The target went (or moved): the staging folder by its path.
      std::error_code ec;
      if (!m_committed) fs::remove_all(m_path, ec);
    } else if (m_committed) {
      removeStaging(dir.get(), name);
    } else {
      removeTreeAt(dir.get(), name);
    }
  }
  abandon();
}

void StagingFolder::abandon() {
  if (!m_path.empty()) Log::forgetPath(m_path);
  if (m_lock >= 0) ::close(m_lock);
  m_lock = -1;
  m_path.clear();
  m_committed = false;
  m_keep = false;
}

void StagingFolder::discard() { finish(); }

void recoverStagingFolders(std::string const& folder) {
  std::error_code ec;
  fs::path const dir(folder);
  std::vector<std::string> stagings;
  for (auto const& entry : fs::directory_iterator(dir, ec)) {
    std::string const name = entry.path().filename().string();
    if (name.starts_with(StagingFolder::kPrefix) && entry.is_directory(ec) && !entry.is_symlink(ec))
      stagings.push_back(name);
  }
  bool const lockLeft = fs::exists(fs::symlink_status(dir / kFolderLock, ec));
  if (stagings.empty() && !lockLeft) return;
  // Not while another run commits into the folder: its journal and its files are not in step yet.
  FolderLock folderLock;
  std::string lockError;
  if (!folderLock.acquire(dir, lockError)) return;  // a folder this run cannot change
  Fd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::sort(stagings.begin(), stagings.end());
  for (auto const& name : stagings) {
    if (!dirFd) break;
    Fd staging = openFolderAt(dirFd.get(), name);
    if (!staging) continue;
    Fd lock(::openat(staging.get(), kLock, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!lock) {
      // No lock file (a run of an older version, or one killed before it made it): judged by its process id.
      std::string const rest = name.substr(std::string(StagingFolder::kPrefix).size());
      if (errno == ENOENT && processGone(rest.substr(0, rest.find('.')))) recoverStaging(dirFd.get(), dir, name);
      continue;
    }
    // Held by a live run: not ours. The lock stays held while the folder is emptied, so a run that is just
    // making a folder of that name waits and then sees that it went.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) recoverStaging(dirFd.get(), dir, name);
  }
  folderLock.release();
}

}  // namespace Tessarin::Filesystem
