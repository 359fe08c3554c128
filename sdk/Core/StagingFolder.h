#pragma once
// Whole-or-nothing hand-over of a run's files into a folder, safe against a kill or a power cut at any moment.
//
// A run writes its files into a hidden staging folder inside the target folder (".tessarin-staging.<pid>.XXXXXX",
// on the same file system, so that a rename moves a file), locked (flock on its ".lock") while the run lives.
// Both folders are held open from open() on, and every step of a commit and of the clean-up goes through those
// descriptors, so that a folder renamed or swapped for a link meanwhile moves nothing from or into anywhere else;
// the staging folder is anchored for the run's writers (Filesystem::anchorFolder), which open and rename their
// files through its descriptor, never by its path, so a swap before they run leads none of their files elsewhere.
// commit() then moves every file into place, holding the target folder's commit lock (a write lock on its
// ".tessarin-commit-lock", which only a user who may write there can take) throughout, so that commits into one
// folder follow one another:
//   1. a journal (".commit": the target folder, every name, the file that moves in and the file it replaces, by
//      device, inode, size and modification time) is written and flushed to disk;
//   2. each earlier file of a name goes aside into ".previous/", the new one takes its place (never over a
//      file that appeared after the journal) and is checked to be the file that was staged; an undo puts the
//      earlier file back only into a free name, and keeps it aside, saying where, when another file took it;
//   3. the folders touched are flushed, then the marker ".committed" is written and flushed: the commit is done;
//   4. the staging folder is removed (finish(), after the caller has reported the files), the marker last.
// A staging folder no live run holds (its lock went with its process) is taken by recoverStagingFolders(): a
// finished commit (marker there) is only removed; an unfinished one is undone: the earlier files it put aside
// go back, the new files of names that had none are removed, files it had not moved yet stay where they were.
// It acts only on a folder this user owns that holds a run's lock file and no journal, or a journal written for
// this target folder, and only on files that are still the ones the journal recorded, reached without following
// a symbolic link; any other folder is left alone with a warning naming it (an empty one is removed). The recovery may itself be stopped at any moment and run again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tessarin::Filesystem {

class StagingFolder {
public:
  /// Names of the staging folders in a target folder start with this.
  static constexpr char const* kPrefix = ".tessarin-staging.";

  /// A staging folder for files that go into `target` (made on first use by open()).
  explicit StagingFolder(std::string target);
  /// Discards what was not committed (see discard()).
  ~StagingFolder();
  StagingFolder(StagingFolder const&) = delete;
  StagingFolder& operator=(StagingFolder const&) = delete;

  /// Makes and locks the staging folder, once; its path, or empty with `error` set.
  std::string const& open(std::string& error);
  /// The staging folder; empty before open() and after discard() or finish().
  std::string const& path() const { return m_path; }
  std::string const& target() const { return m_target; }

  /// Every file in the staging folder (relative paths, sorted), its bookkeeping left out.
  std::vector<std::string> files() const;

  /// Moves the files `names` (relative to the staging folder; sub-folders are made in the target) into the target
  /// folder, replacing files of the same names, all or none. The paths in the target are appended to `written`.
  /// On a failure the files moved so far are taken back, the earlier ones restored, the staging folder removed,
  /// and `error` says which file failed. After success the staging folder stays until finish().
  bool commit(std::vector<std::string> const& names, std::vector<std::string>& written, std::string& error);
  /// Of the paths the last successful commit appended to `written`, those that no longer lead to the file it
  /// moved in (the target folder was renamed or swapped for a link meanwhile: the files are in the folder as it
  /// was opened). Valid until finish().
  std::vector<std::string> pathsLeadingElsewhere() const;
  /// Whether the target folder's path leads to another folder than the one the commit went into (it was renamed
  /// or swapped for a link), or to none. When it does not, a path leading elsewhere had its file (or a folder on
  /// its way) replaced after the commit checked it. Valid until finish().
  bool targetMovedOrReplaced() const;
  /// Removes the staging folder of a finished commit (the earlier files kept aside go).
  void finish();
  /// Removes the staging folder and everything in it; after a finished commit the same as finish(). Files a
  /// commit had moved stay in the target.
  void discard();

  /// How long a commit or a recovery waits for a folder's commit lock that another process holds before it gives
  /// up, saying so.
  static constexpr std::chrono::milliseconds kLockWaitLimit{60000};
  /// The flag that stops a wait for the commit lock (a Ctrl-C); null: none.
  static void setCancelFlag(std::atomic<bool> const* flag);
  /// Called when a wait for a folder's commit lock begins (`first` true) and at every look at the lock while it
  /// lasts (about every 20 ms), with the folder. Null (the default): the wait's start is logged as a warning.
  static void setLockWaitListener(std::function<void(std::string const& folder, bool first)> listener);
  /// For tests: the wait's limit instead of kLockWaitLimit; zero restores it.
  static void setLockWaitLimitForTesting(std::chrono::milliseconds limit);

  /// For tests: moves as on a file system that refuses RENAME_NOREPLACE and RENAME_EXCHANGE (`noReplace`), hard
  /// links (`links`) and locks (`locks`: the commit lock fails with ENOLCK).
  static void setFileSystemRefusalsForTesting(bool noReplace, bool links, bool locks = false);

  /// Test hook: called before every step of a commit, a finish and a recovery with the step's name; when it
  /// returns true the process "dies" there: the step and all after it are left undone, the lock is released
  /// and the folder left on disk as a killed run would leave it. Null (the default): no hook.
  static void setStepHookForTesting(std::function<bool(std::string_view step)> hook);

private:
  bool die(std::string_view step);
  /// Lets go of the folder (lock released) without touching it.
  void abandon();

  std::string m_target;
  std::string m_path;
  int m_targetFd = -1;   ///< the target folder, from open() on
  int m_stagingFd = -1;  ///< the staging folder
  int m_lock = -1;
  bool m_committed = false;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> m_handedOver;  ///< path, device, inode
  bool m_keep = false;  ///< an undone commit that could not put back every earlier file: left for the recovery
};

/// Takes every staging folder in `folder` that no live run holds (see the header comment): a finished commit is
/// removed, an unfinished one undone first. A file that cannot be put back is logged (warning) and its staging
/// folder kept for the next try; a folder that is not this user's, or whose journal does not match the files it
/// names, is left alone with a warning. False, with `error` set, only when the folder's commit lock could not be
/// had (the wait was cancelled or reached its limit): nothing was done.
bool recoverStagingFolders(std::string const& folder, std::string& error);
/// The same, for callers that go on whatever came of it.
void recoverStagingFolders(std::string const& folder);

/// Copies a file (replacing `to`, through the descriptor of an anchored folder `to` lies below, see
/// Filesystem::anchorFolder) and flushes the copy to disk, as a file must be before a commit moves it; false (the
/// copy removed) when either fails.
bool copyFileDurably(std::string const& from, std::string const& to);

/// Flushes a folder's entries (renames, new files) to disk; false when it cannot.
bool syncDirectory(std::string const& folder);

}  // namespace Tessarin::Filesystem
