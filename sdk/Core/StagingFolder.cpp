#include "Core/StagingFolder.h"

#include "Core/Log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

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
constexpr char kJournalHeader[] = "tessarin-commit 1\n";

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

/// The journal: one entry per name, "R" (a file of that name was there: it goes aside) or "N" (a new name),
/// the name, then a NUL (names may hold any other byte).
std::string journalText(std::vector<std::pair<char, std::string>> const& entries) {
  std::string text = kJournalHeader;
  for (auto const& [kind, name] : entries) {
    text += kind;
    text += name;
    text += '\0';
  }
  return text;
}

bool readJournal(fs::path const& path, std::vector<std::pair<char, std::string>>& entries) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text.starts_with(kJournalHeader)) return false;
  std::size_t pos = sizeof kJournalHeader - 1;
  while (pos < text.size()) {
    std::size_t const end = text.find('\0', pos);
    // A journal cut short was never complete: its commit moved nothing yet.
    if (end == std::string::npos || end == pos) return false;
    char const kind = text[pos];
    if (kind != 'R' && kind != 'N') return false;
    entries.emplace_back(kind, text.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return true;
}

/// A relative name that stays inside its folder.
bool staysInside(fs::path const& name) {
  if (name.empty() || name.is_absolute()) return false;
  for (auto const& part : name.lexically_normal())
    if (part == "..") return false;
  return true;
}

bool processGone(std::string const& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  return ::kill(static_cast<pid_t>(std::stoi(text)), 0) != 0 && errno == ESRCH;
}

/// Removes a staging folder of a finished commit or one whose commit is undone: everything else first, the
/// marker and the journal last, so that a stop half-way leaves a folder the next recovery reads the same.
/// False when the hook stopped it.
bool removeStaging(fs::path const& staging) {
  std::error_code ec;
  if (hookSays("remove aside files")) return false;
  fs::remove_all(staging / kPrevious, ec);
  if (hookSays("remove staged files")) return false;
  for (auto const& entry : fs::directory_iterator(staging, ec)) {
    fs::path const name = entry.path().filename();
    if (name != kMarker && name != kJournal && name != kLock) fs::remove_all(entry.path(), ec);
  }
  if (hookSays("remove journal")) return false;
  fs::remove(staging / kJournal, ec);
  if (hookSays("remove marker")) return false;
  fs::remove(staging / kMarker, ec);
  if (hookSays("remove folder")) return false;
  fs::remove_all(staging, ec);
  return true;
}

/// What a run that ended without cleaning up (SIGKILL, a power cut) left in its staging folder.
void recoverStaging(fs::path const& dir, fs::path const& staging) {
  std::error_code ec;
  fs::path const previous = staging / kPrevious;
  if (fs::exists(staging / kMarker, ec)) {
    // Finished: the new files are in place; the earlier ones it kept aside are no longer wanted.
    removeStaging(staging);
    return;
  }
  std::vector<std::pair<char, std::string>> entries;
  bool undone = true;
  auto const putBack = [&](fs::path const& name) {
    fs::create_directories((dir / name).parent_path(), ec);
    fs::rename(previous / name, dir / name, ec);
    if (ec) {
      Log::log(Log::Warning, kCategory,
               "cannot put back " + (dir / name).string() + ", kept aside by a run that was killed: " + ec.message());
      undone = false;
    }
  };
  if (fs::exists(staging / kJournal, ec) && readJournal(staging / kJournal, entries)) {
    for (auto const& [kind, text] : entries) {
      fs::path const name(text);
      if (!staysInside(name)) continue;
      if (kind == 'R') {
        // Put aside and maybe replaced: the earlier file goes back. Not aside: never moved, or already back.
        if (!fs::exists(fs::symlink_status(previous / name, ec))) continue;
        if (hookSays("put back")) return;
        putBack(name);
      } else if (!fs::exists(fs::symlink_status(staging / name, ec))) {
        // A new name moved in: the killed run's file goes.
        if (hookSays("remove new file")) return;
        if (fs::is_regular_file(fs::symlink_status(dir / name, ec)) || fs::is_symlink(fs::symlink_status(dir / name, ec)))
          fs::remove(dir / name, ec);
      }
    }
  } else {
    // No journal (or one cut short): the commit had not begun, or the folder is an older version's, whose
    // commit kept every earlier file it moved in ".previous": those go back.
    for (fs::path const& name : filesBelow(previous, false)) {
      if (hookSays("put back")) return;
      putBack(name);
    }
  }
  if (undone) removeStaging(staging);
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

  // The names, checked, and whether each replaces a file: the journal, on disk before anything moves.
  std::vector<std::pair<char, std::string>> entries;
  std::set<std::string> seen;
  std::string failure;
  for (auto const& name : names) {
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
    entries.emplace_back(fs::exists(there) ? 'R' : 'N', relative.lexically_normal().string());
  }
  if (failure.empty() && !entries.empty()) {
    if (die("write journal")) return false;
    std::string journalError;
    if (!writeDurably(staging / kJournal, journalText(entries), journalError))
      failure = "cannot write the commit journal " + journalError;
  }

  struct Moved {
    fs::path target;
    fs::path name;
    bool replaced;
  };
  std::vector<Moved> moved;
  std::set<std::string> folders;  // touched, flushed before the marker
  std::vector<fs::path> made;     // folders the commit made in the target, deepest first per file
  for (auto const& [kind, text] : entries) {
    if (!failure.empty()) break;
    fs::path const name(text);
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
    if (kind == 'R') {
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
    fs::rename(staging / name, target, ec);
    if (ec) {
      failure = target.string() + ": " + ec.message();
      if (replaced) fs::rename(previous / name, target, ec);
      break;
    }
    moved.push_back({target, name, replaced});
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
                     "): it stays in " + (previous / it->name).string() + " until the next run into the folder";
        }
      } else {
        fs::remove(it->target, ec);
      }
    }
    // Deepest first; only an empty one goes.
    std::sort(made.begin(), made.end(), [](fs::path const& a, fs::path const& b) { return a.native().size() > b.native().size(); });
    for (auto const& m : made) fs::remove(m, ec);
    error = failure;
    // An earlier file that could not go back stays with the journal, for the next recovery to try again.
    m_keep = !allBack;
    discard();
    return false;
  }
  m_committed = true;
  for (auto const& m : moved) written.push_back(m.target.string());
  return true;
}

void StagingFolder::finish() {
  if (m_path.empty()) return;
  // A stop by the test hook leaves the folder as a killed run would.
  if (m_committed) {
    removeStaging(m_path);
  } else if (!m_keep) {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  abandon();
}

void StagingFolder::abandon() {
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
  std::vector<fs::path> stagings;
  for (auto const& entry : fs::directory_iterator(dir, ec)) {
    std::string const name = entry.path().filename().string();
    if (name.starts_with(StagingFolder::kPrefix) && entry.is_directory(ec) && !entry.is_symlink(ec))
      stagings.push_back(entry.path());
  }
  std::sort(stagings.begin(), stagings.end());
  for (auto const& staging : stagings) {
    int const fd = ::open((staging / kLock).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No lock file (a run of an older version, or one killed before it made it): judged by its process id.
      std::string const name = staging.filename().string().substr(std::string(StagingFolder::kPrefix).size());
      if (processGone(name.substr(0, name.find('.')))) recoverStaging(dir, staging);
      continue;
    }
    // Held by a live run: not ours. The lock stays held while the folder is emptied, so a run that is just
    // making a folder of that name waits and then sees that it went.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) recoverStaging(dir, staging);
    ::close(fd);
  }
}

}  // namespace Tessarin::Filesystem
