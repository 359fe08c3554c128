// The whole-or-nothing commit stopped at every one of its steps, as a kill would stop it: the next recovery leaves
// the folder exactly as before the commit (not finished) or exactly as after it (finished), never a mixture,
// and a recovery stopped half-way and run again gets there too.
#include <gtest/gtest.h>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/StagingFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> contents, every file below a folder

Tree treeOf(fs::path const& dir) {
  Tree out;
  for (auto const& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out[e.path().lexically_relative(dir).string()] = s.str();
    }
  return out;
}

std::string slurpFile(fs::path const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

constexpr char kCommitLock[] = ".tessarin-commit-lock";

/// Takes the commit lock of `folder` as another run would, for as long as the process lives.
bool holdCommitLock(std::string const& folder) {
  int const fd = ::open((fs::path(folder) / kCommitLock).c_str(), O_RDWR | O_CREAT, 0600);
  struct flock request {};
  request.l_type = F_WRLCK;
  return fd >= 0 && ::fcntl(fd, F_OFD_SETLKW, &request) == 0;
}

class StagingFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = Filesystem::createTemporaryDirectory("staging-test");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    Filesystem::StagingFolder::setFileSystemRefusalsForTesting(false, false);
    fs::remove_all(m_dir);
  }

  /// The earlier run's files: two that the commit replaces (one nested), one it leaves alone.
  Tree const before{{"volume.nrrd", "earlier volume"}, {"mats/P_CV.txt", "earlier matrices"}, {"keep.txt", "kept"}};
  /// The new run's files: the two replacements and two of new names (one in a new folder).
  Tree const staged{{"volume.nrrd", "new volume"},
                    {"mats/P_CV.txt", "new matrices"},
                    {"volume.tsr", "new native file"},
                    {"extra/coefficients.txt", "new coefficients"}};
  Tree after() const {
    Tree t = before;
    for (auto const& [k, v] : staged) t[k] = v;
    return t;
  }

  /// Writes the new run's files into `folder`: their names, in order.
  std::vector<std::string> stage(Filesystem::StagingFolder const& folder) const {
    std::vector<std::string> names;
    for (auto const& [k, v] : staged) {
      write(fs::path(folder.path()) / k, v);
      names.push_back(k);
    }
    return names;
  }

  /// Stages "volume.nrrd" holding "new volume" and commits it into the folder: the commit's error, empty when
  /// it went through.
  std::string commitNewVolume() {
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    if (folder.open(error).empty()) return "no staging folder: " + error;
    write(fs::path(folder.path()) / "volume.nrrd", "new volume");
    std::vector<std::string> written;
    bool const committed = folder.commit({"volume.nrrd"}, written, error);
    folder.finish();
    return committed ? std::string() : error.empty() ? std::string("failed, no reason given") : error;
  }

  /// Sets up the earlier files, stages the new ones and commits, with the hook stopping the `stop`-th step
  /// (counting from 0; none when it is past the last). Returns the steps seen, in order.
  std::vector<std::string> commitStoppedAt(int stop, bool& finished) {
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    for (auto const& [k, v] : before) write(fs::path(m_dir) / k, v);
    std::vector<std::string> steps;
    finished = false;
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    EXPECT_FALSE(folder.open(error).empty()) << error;
    std::vector<std::string> const names = stage(folder);
    EXPECT_EQ(folder.files(), names);
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      steps.emplace_back(step);
      if (static_cast<int>(steps.size()) - 1 != stop) return false;
      // Stopped after the marker was written: the commit counts as done.
      finished = std::find(steps.begin(), steps.end() - 1, "write marker") != steps.end() - 1;
      return true;
    });
    std::vector<std::string> written;
    bool const committed = folder.commit(names, written, error);
    if (committed) {
      folder.finish();
      if (static_cast<int>(steps.size()) <= stop) finished = true;
    }
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    return steps;
  }

  std::string m_dir;
};

TEST_F(StagingFolderTest, AKillAtAnyStepOfACommitIsFinishedOrUndoneWhole) {
  bool finished = false;
  std::vector<std::string> const all = commitStoppedAt(1000, finished);
  ASSERT_TRUE(finished);
  EXPECT_EQ(treeOf(m_dir), after());
  // journal, 2 put aside, 4 move in, flush, marker, 5 removal steps
  ASSERT_GE(all.size(), 13u) << testing::PrintToString(all);

  for (int stop = 0; stop < static_cast<int>(all.size()); ++stop) {
    SCOPED_TRACE("stopped before step " + std::to_string(stop) + " (" + all[static_cast<std::size_t>(stop)] + ")");
    commitStoppedAt(stop, finished);
    // The next run into the folder recovers what the killed one left.
    Filesystem::recoverStagingFolders(m_dir);
    EXPECT_EQ(treeOf(m_dir), finished ? after() : before);
    for (auto const& e : fs::directory_iterator(m_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(Filesystem::StagingFolder::kPrefix)) << e.path();
  }
}

// The same kills, then a recovery that is itself killed at each of its steps and run once more.
TEST_F(StagingFolderTest, AStoppedRecoveryRunAgainEndsTheSame) {
  bool finished = false;
  std::vector<std::string> const all = commitStoppedAt(1000, finished);
  for (int stop = 0; stop < static_cast<int>(all.size()); ++stop) {
    for (int again = 0;; ++again) {
      SCOPED_TRACE("commit stopped at " + all[static_cast<std::size_t>(stop)] + ", recovery at its step " +
                   std::to_string(again));
      commitStoppedAt(stop, finished);
      int seen = 0;
      Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view) { return seen++ == again; });
      Filesystem::recoverStagingFolders(m_dir);
      Filesystem::StagingFolder::setStepHookForTesting(nullptr);
      Filesystem::recoverStagingFolders(m_dir);
      EXPECT_EQ(treeOf(m_dir), finished ? after() : before);
      if (seen <= again) break;  // the recovery ran to its end before the stop
    }
  }
}

// A commit that cannot move a file (a folder stands in the way of one name) moves none: the earlier files keep
// their contents, the new files of new names are not left behind, and the staging folder goes.
TEST_F(StagingFolderTest, AFailedCommitLeavesTheEarlierFiles) {
  for (auto const& [k, v] : before) write(fs::path(m_dir) / k, v);
  fs::create_directories(fs::path(m_dir) / "zz.txt");
  Filesystem::StagingFolder folder(m_dir);
  std::string error;
  ASSERT_FALSE(folder.open(error).empty()) << error;
  std::vector<std::string> names = stage(folder);
  write(fs::path(folder.path()) / "zz.txt", "blocked");
  names.push_back("zz.txt");
  std::vector<std::string> written;
  EXPECT_FALSE(folder.commit(names, written, error));
  EXPECT_NE(error.find("zz.txt: a folder is in the way"), std::string::npos) << error;
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(treeOf(m_dir), before);
  EXPECT_TRUE(folder.path().empty());
  std::vector<std::string> left;
  for (auto const& e : fs::directory_iterator(m_dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "mats", "volume.nrrd", "zz.txt"}));
}

// The journal or the marker cannot be written (a disk that fills during the commit): the error names the output
// folder, never the staging folder, and every file is as before.
TEST_F(StagingFolderTest, ABookkeepingFileThatCannotBeWrittenNamesTheOutputFolder) {
  struct Case {
    char const* file;
    char const* error;
  };
  for (Case const& c : {Case{".commit", "cannot write the commit journal: Is a directory"},
                        Case{".committed", "cannot mark the commit finished: Is a directory"}}) {
    SCOPED_TRACE(c.file);
    fs::remove_all(m_dir);
    for (auto const& [k, v] : before) write(fs::path(m_dir) / k, v);
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    std::vector<std::string> const names = stage(folder);
    // A folder in its place fails its write as a full disk would.
    fs::create_directory(fs::path(folder.path()) / c.file);
    std::vector<std::string> written;
    EXPECT_FALSE(folder.commit(names, written, error));
    EXPECT_EQ(error, "into " + m_dir + ": " + c.error);
    EXPECT_EQ(treeOf(m_dir), before);
  }
}

// Another program writes a name of the commit while it runs: the commit fails, and neither its move-in nor its
// undo replaces that program's file. The earlier file it cannot put back stays aside where the error says, and
// the next recovery keeps it there too, saying so.
TEST_F(StagingFolderTest, AnUndoNeverReplacesAFileAnotherProgramWrote) {
  struct Case {
    char const* what;
    bool refusals;  ///< on a file system without RENAME_NOREPLACE and hard links
    std::map<std::string, int> writeAt;  ///< name -> the how-many-th "move in" (from 0) before which it is written
  };
  for (Case const& c : {Case{"at its own move-in", false, {{"volume.nrrd", 0}}},
                        Case{"after it moved in, while a later move fails", false, {{"mats/P_CV.txt", 1}, {"volume.nrrd", 1}}},
                        Case{"at its own move-in, without the flag or links", true, {{"volume.nrrd", 0}}}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_dir);
    write(fs::path(m_dir) / "volume.nrrd", "earlier volume");
    write(fs::path(m_dir) / "mats/P_CV.txt", "earlier matrices");
    Filesystem::StagingFolder::setFileSystemRefusalsForTesting(c.refusals, c.refusals);
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    std::string const staging = folder.path();
    write(fs::path(staging) / "volume.nrrd", "new volume");
    write(fs::path(staging) / "mats/P_CV.txt", "new matrices");
    int moves = 0;
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      if (step != "move in") return false;
      for (auto const& [name, at] : c.writeAt)
        if (at == moves) {
          // Written aside and renamed into place, as an editor saves.
          write(fs::path(m_dir) / "other.tmp", "another program's " + name);
          fs::rename(fs::path(m_dir) / "other.tmp", fs::path(m_dir) / name);
        }
      ++moves;
      return false;
    });
    std::vector<std::string> written;
    EXPECT_FALSE(folder.commit({"volume.nrrd", "mats/P_CV.txt"}, written, error));
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    Filesystem::StagingFolder::setFileSystemRefusalsForTesting(false, false);
    EXPECT_NE(error.find("another file took its name while it was being saved"), std::string::npos) << error;
    for (auto const& [name, at] : c.writeAt) {
      EXPECT_EQ(slurpFile(fs::path(m_dir) / name), "another program's " + name) << name;
      fs::path const kept = fs::path(staging) / ".previous" / name;
      EXPECT_NE(error.find("the earlier " + (fs::path(m_dir) / name).string() + " cannot be put back (another file "
                           "took its name): it is kept as " + kept.string()),
                std::string::npos)
          << error;
      EXPECT_EQ(slurpFile(kept), name == "volume.nrrd" ? "earlier volume" : "earlier matrices") << name;
    }
    Log::ScopedCapture capture;
    Filesystem::recoverStagingFolders(m_dir);
    for (auto const& [name, at] : c.writeAt) {
      EXPECT_EQ(slurpFile(fs::path(m_dir) / name), "another program's " + name) << name;
      EXPECT_TRUE(fs::exists(fs::path(staging) / ".previous" / name)) << name;
      EXPECT_TRUE(capture->contains(Log::Warning, "Core.StagingFolder",
                                    "the earlier file is kept as " + (fs::path(staging) / ".previous" / name).string()));
    }
  }
}

// A commit killed before its marker is undone by the next run while another program puts a file under one of its
// names (renamed into place, as an editor saves): just before the killed run's own file is taken out of the way,
// just before the earlier file goes back, and just before a new name's file is taken out. The other program's
// file is never removed: it stays under its name, and the earlier file stays aside, saying where; the other names
// are undone. So too without RENAME_NOREPLACE and hard links.
TEST_F(StagingFolderTest, AnUndoByTheRecoveryNeverRemovesAFileAnotherProgramPutThere) {
  struct Case {
    char const* step;
    char const* name;  ///< the name the other program saves, at the first time the step comes
    bool keptAside;    ///< its earlier file stays aside
  };
  for (bool const refusals : {false, true}) {
    for (Case const& c : {Case{"put back", "mats/P_CV.txt", true}, Case{"put back earlier", "mats/P_CV.txt", true},
                          Case{"remove new file", "extra/coefficients.txt", false}}) {
      SCOPED_TRACE(std::string(c.step) + (refusals ? ", without the flags or links" : ""));
      fs::remove_all(m_dir);
      fs::create_directories(m_dir);
      for (auto const& [k, v] : before) write(fs::path(m_dir) / k, v);
      Filesystem::StagingFolder::setFileSystemRefusalsForTesting(refusals, refusals);
      std::string staging;
      {
        Filesystem::StagingFolder folder(m_dir);
        std::string error;
        ASSERT_FALSE(folder.open(error).empty()) << error;
        staging = folder.path();
        std::vector<std::string> const names = stage(folder);
        Filesystem::StagingFolder::setStepHookForTesting([](std::string_view step) { return step == "write marker"; });
        std::vector<std::string> written;
        EXPECT_FALSE(folder.commit(names, written, error));
      }
      bool planted = false;
      std::string const theirs = std::string("another program's ") + c.name;
      Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
        if (step == c.step && !planted) {
          planted = true;
          write(fs::path(m_dir) / "other.tmp", theirs);
          fs::rename(fs::path(m_dir) / "other.tmp", fs::path(m_dir) / c.name);
        }
        return false;
      });
      Log::ScopedCapture capture;
      Filesystem::recoverStagingFolders(m_dir);
      Filesystem::StagingFolder::setStepHookForTesting(nullptr);
      Filesystem::StagingFolder::setFileSystemRefusalsForTesting(false, false);
      ASSERT_TRUE(planted);
      Tree expected = before;
      expected[c.name] = theirs;
      Tree outside;
      for (auto const& [k, v] : treeOf(m_dir))
        if (!k.starts_with(Filesystem::StagingFolder::kPrefix)) outside[k] = v;
      EXPECT_EQ(outside, expected);
      fs::path const kept = fs::path(staging) / ".previous" / c.name;
      if (c.keptAside) {
        EXPECT_EQ(slurpFile(kept), "earlier matrices");
        EXPECT_TRUE(capture->contains(Log::Warning, "Core.StagingFolder",
                                      "another file has taken its name; the earlier file is kept as " + kept.string()));
      } else {
        EXPECT_FALSE(fs::exists(staging)) << "the undone commit's folder stays";
      }
    }
  }
}

// Where RENAME_NOREPLACE is refused and hard links are not supported (a FAT or SMB share), a commit still goes
// through: replaced names, new names, a new folder, and a kill at any step is still finished or undone whole.
TEST_F(StagingFolderTest, ACommitWorksWithoutRenameNoReplaceAndHardLinks) {
  Filesystem::StagingFolder::setFileSystemRefusalsForTesting(true, true);
  bool finished = false;
  std::vector<std::string> const all = commitStoppedAt(1000, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(treeOf(m_dir), after());
  for (int stop = 0; stop < static_cast<int>(all.size()); ++stop) {
    SCOPED_TRACE("stopped before step " + std::to_string(stop) + " (" + all[static_cast<std::size_t>(stop)] + ")");
    commitStoppedAt(stop, finished);
    Filesystem::recoverStagingFolders(m_dir);
    EXPECT_EQ(treeOf(m_dir), finished ? after() : before);
  }
  Filesystem::StagingFolder::setFileSystemRefusalsForTesting(false, false);
}

// Two runs commit the same names into one folder; the first is killed (SIGKILL) after its journal, while the
// second tries to commit: the second run's files are there after the next recovery, whatever the first had done.
TEST_F(StagingFolderTest, AKilledCommitNeverRemovesAnotherRunsFiles) {
  int atJournal[2], resume[2];
  ASSERT_EQ(::pipe(atJournal), 0);
  ASSERT_EQ(::pipe(resume), 0);
  pid_t const first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // The first run: both names are new when it writes its journal; it waits there, then moves its first file
    // in and is killed before the second.
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    if (folder.open(error).empty()) ::_exit(3);
    write(fs::path(folder.path()) / "projections.tsr", "first run's native file");
    write(fs::path(folder.path()) / "projections.nrrd", "first run's image");
    int moves = 0;
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      if (step != "move in") return false;
      char c = 0;
      if (moves++ == 0) {
        [[maybe_unused]] auto w = ::write(atJournal[1], "j", 1);
        [[maybe_unused]] auto r = ::read(resume[0], &c, 1);
        return false;
      }
      [[maybe_unused]] auto w = ::write(atJournal[1], "k", 1);
      ::pause();  // killed here
      return true;
    });
    std::vector<std::string> written;
    folder.commit({"projections.tsr", "projections.nrrd"}, written, error);
    ::_exit(4);
  }
  char c = 0;
  ASSERT_EQ(::read(atJournal[0], &c, 1), 1);
  ASSERT_EQ(c, 'j');

  // The second run commits the same names meanwhile (it waits for the first when commits are serialised).
  bool committed = false;
  std::string error;
  std::vector<std::string> written;
  Filesystem::StagingFolder second(m_dir);
  ASSERT_FALSE(second.open(error).empty()) << error;
  write(fs::path(second.path()) / "projections.tsr", "second run's native file");
  write(fs::path(second.path()) / "projections.nrrd", "second run's image");
  std::thread other([&] { committed = second.commit({"projections.tsr", "projections.nrrd"}, written, error); });
  // Time for the second commit to get as far as it can while the first holds its place.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::write(resume[1], "r", 1), 1);
  ASSERT_EQ(::read(atJournal[0], &c, 1), 1);
  ASSERT_EQ(c, 'k');
  ::kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  other.join();
  ASSERT_TRUE(committed) << error;
  second.finish();

  Filesystem::recoverStagingFolders(m_dir);
  EXPECT_EQ(treeOf(m_dir), (Tree{{"projections.nrrd", "second run's image"},
                                 {"projections.tsr", "second run's native file"}}));
  for (auto const& fd : {atJournal[0], atJournal[1], resume[0], resume[1]}) ::close(fd);
}

// Staging folders this user did not make for this folder, or whose journal does not match the files it names
// (planted in a shared folder, unpacked from someone's archive): the recovery touches no file outside them and
// leaves them where they are, with a warning naming each.
class PlantedStagingFolderTest : public StagingFolderTest {
protected:
  void SetUp() override {
    StagingFolderTest::SetUp();
    m_out = fs::path(m_dir) / "F";
    m_elsewhere = fs::path(m_dir) / "elsewhere";
    write(m_out / "important.txt", "important");
    write(m_elsewhere / "victim.txt", "victim");
    fs::create_directory_symlink(m_elsewhere, m_out / "link");
  }

  static std::string identity(fs::path const& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "0 0 0 0 0 ";
    return std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
           std::to_string(st.st_mtim.tv_sec) + ' ' + std::to_string(st.st_mtim.tv_nsec) + ' ';
  }
  /// A journal of the current form for the folder `folder`.
  static std::string journal(fs::path const& folder, std::string const& entries) {
    struct stat st {};
    ::stat(folder.c_str(), &st);
    return "tessarin-commit 2\nF " + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + '\n' + entries;
  }

  /// Every file, folder and link below the test folder outside the staging folder, with contents and targets.
  Tree everythingOutside(fs::path const& staging) const {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(m_dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == staging) {
        it.disable_recursion_pending();
        continue;
      }
      std::string const key = it->path().lexically_relative(m_dir).string();
      if (it->is_symlink()) out[key] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory()) out[key] = "/";
      else {
        std::ifstream in(it->path());
        std::stringstream s;
        s << in.rdbuf();
        out[key] = s.str();
      }
    }
    return out;
  }

  fs::path m_out, m_elsewhere;
};

pid_t endedProcess() {
  pid_t const gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  return gone;
}

TEST_F(PlantedStagingFolderTest, ANonMatchingStagingFolderIsLeftAloneAndNothingOutsideChanges) {
  using namespace std::string_literals;
  std::string const important = (m_out / "important.txt").string();
  std::string const victim = (m_elsewhere / "victim.txt").string();
  struct Case {
    char const* what;
    std::function<std::string(fs::path const& staging)> journal;  ///< none when empty
    std::vector<std::pair<std::string, std::string>> files;  ///< planted inside the staging folder
    bool lockFile = true;
    bool otherOwner = false;
  };
  auto const v1 = [](std::string entries) { return [entries](fs::path const&) { return "tessarin-commit 1\n"s + entries; }; };
  std::vector<Case> const cases = {
      {"an older journal's new name", v1("Nimportant.txt\0"s), {}},
      {"an older journal's replaced name", v1("Rimportant.txt\0"s), {{".previous/important.txt", "planted"}}},
      {"an older journal's new name through a link", v1("Nlink/victim.txt\0"s), {}},
      {"an older journal's replaced name through a link", v1("Rlink/x\0"s), {{".previous/link/x", "planted"}}},
      {"no lock, a dead process, files put aside, no journal", {}, {{".previous/important.txt", "planted"}}, false},
      {"a folder of the user's own, no lock, no journal", {}, {{"notes.txt", "the user's notes"}}, false},
      {"files put aside, no journal", {}, {{".previous/important.txt", "planted"}}},
      // Journals of the current form, naming the true files there, and ending with no fault of form.
      {"a new name through a link",
       [&](fs::path const&) { return journal(m_out, "N "s + identity(victim) + "link/victim.txt" + '\0'); }, {}},
      {"a replaced name through a link",
       [&](fs::path const& staging) { return journal(m_out, "R 1 2 3 4 5 "s + identity(staging / ".previous/link/x") + "link/x" + '\0'); },
       {{".previous/link/x", "planted"}}},
      {"a file put aside that is not the one recorded",
       [&](fs::path const&) { return journal(m_out, "R "s + identity(important) + "0 0 0 0 0 important.txt" + '\0'); },
       {{".previous/important.txt", "planted"}}},
      {"a journal of another folder",
       [&](fs::path const&) { return journal(m_elsewhere, "N "s + identity(important) + "important.txt" + '\0'); }, {}},
      {"a name outside the folder",
       [&](fs::path const&) { return journal(m_out, "N "s + identity(victim) + "../elsewhere/victim.txt" + '\0'); }, {}},
      {"another user's folder",
       [&](fs::path const&) { return journal(m_out, "N "s + identity(important) + "important.txt" + '\0'); }, {}, true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && ::geteuid() != 0) {
      std::printf("skipped (needs root to plant another user's folder): %s\n", c.what);
      continue;
    }
    fs::path const staging = m_out / (".tessarin-staging." + std::to_string(endedProcess()) + ".planted");
    fs::create_directories(staging);
    for (auto const& [name, text] : c.files) write(staging / name, text);
    // The identity of a planted file put aside is known to whoever planted it.
    if (c.journal) std::ofstream(staging / ".commit", std::ios::binary) << c.journal(staging);
    if (c.lockFile) std::ofstream(staging / ".lock") << "";
    if (c.otherOwner) {
      for (auto const& e : fs::recursive_directory_iterator(staging)) {
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::lchown(staging.c_str(), 65534, 65534), 0);
    }
    Tree const outside = everythingOutside(staging);
    Tree const inside = treeOf(staging);

    Log::ScopedCapture capture;
    Filesystem::recoverStagingFolders(m_out.string());
    EXPECT_EQ(everythingOutside(staging), outside);
    EXPECT_EQ(treeOf(staging), inside);
    EXPECT_TRUE(capture->contains(Log::Warning, "Core.StagingFolder", "the staging folder " + staging.string() +
                                                                          " is left alone"))
        << testing::PrintToString(capture->records().size());
    fs::remove_all(staging);
  }
  // An empty folder of that name holds nothing to lose (a run killed before it made its lock file): it goes.
  fs::path const empty = m_out / (".tessarin-staging." + std::to_string(endedProcess()) + ".empty");
  fs::create_directories(empty);
  Log::ScopedCapture capture;
  Filesystem::recoverStagingFolders(m_out.string());
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(capture->records().empty());
}

// A commit of this user killed before its marker, in a folder with a link that leads out, is still undone: the
// checks refuse only what does not match.
TEST_F(PlantedStagingFolderTest, AKilledCommitOfThisUserBesideALinkIsStillUndone) {
  Filesystem::StagingFolder folder(m_out.string());
  std::string error;
  ASSERT_FALSE(folder.open(error).empty()) << error;
  write(fs::path(folder.path()) / "important.txt", "new");
  write(fs::path(folder.path()) / "fresh.txt", "fresh");
  Filesystem::StagingFolder::setStepHookForTesting([](std::string_view step) { return step == "write marker"; });
  std::vector<std::string> written;
  EXPECT_FALSE(folder.commit({"important.txt", "fresh.txt"}, written, error));
  Filesystem::StagingFolder::setStepHookForTesting(nullptr);
  EXPECT_EQ(treeOf(m_out)["important.txt"], "new");
  Log::ScopedCapture capture;
  Filesystem::recoverStagingFolders(m_out.string());
  EXPECT_TRUE(capture->records().empty());
  EXPECT_EQ(everythingOutside({}), (Tree{{"F", "/"},
                                         {"F/important.txt", "important"},
                                         {"F/link", "-> " + m_elsewhere.string()},
                                         {"elsewhere", "/"},
                                         {"elsewhere/victim.txt", "victim"}}));
}

}  // namespace

namespace {

// The staging folder swapped for a link to another folder during its commit, by whoever may rename entries of a
// shared output folder (no sticky bit) and at each moment that matters: just before the lock, once the journal
// is written, between two moves. The commit works on the folders it opened, so the other folder keeps every file
// (its namesakes of the run's files included) and gets no journal; the run hands over its own files, or fails.
class SwappedStagingFolderTest : public StagingFolderTest {
protected:
  void SetUp() override {
    StagingFolderTest::SetUp();
    m_out = fs::path(m_dir) / "out";
    m_elsewhere = fs::path(m_dir) / "elsewhere";
    write(m_out / "volume.nrrd", "earlier volume");
    write(m_elsewhere / "volume.nrrd", "not the run's volume");
    write(m_elsewhere / "extra.txt", "not the run's extra file");
    write(m_elsewhere / "mats/P_CV.txt", "not the run's matrices");
  }
  fs::path m_out, m_elsewhere;
};

TEST_F(SwappedStagingFolderTest, AStagingFolderSwappedForALinkMovesNothingFromElsewhere) {
  struct Case {
    char const* step;
    int occurrence;  ///< the how-many-th time the step comes (from 0)
  };
  Tree const ours{{"volume.nrrd", "new volume"}, {"extra.txt", "new extra file"}, {"mats/P_CV.txt", "new matrices"}};
  for (Case const& c : {Case{"take lock", 0}, Case{"put aside", 0}, Case{"move in", 1}, Case{"write marker", 0}}) {
    SCOPED_TRACE(std::string("swapped at ") + c.step + " #" + std::to_string(c.occurrence));
    Tree const elsewhere = treeOf(m_elsewhere);
    Filesystem::StagingFolder folder(m_out.string());
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    fs::path const staging = folder.path();
    for (auto const& [k, v] : ours) write(staging / k, v);
    int seen = 0;
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      if (step == c.step && seen++ == c.occurrence) {
        fs::rename(staging, m_out / "moved-away");
        fs::create_directory_symlink(m_elsewhere, staging);
      }
      return false;
    });
    std::vector<std::string> written;
    bool const committed = folder.commit({"volume.nrrd", "extra.txt", "mats/P_CV.txt"}, written, error);
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    ASSERT_GT(seen, c.occurrence) << "the step did not come";
    folder.finish();
    EXPECT_EQ(treeOf(m_elsewhere), elsewhere);
    EXPECT_FALSE(fs::exists(m_elsewhere / ".commit"));
    EXPECT_FALSE(fs::exists(m_elsewhere / ".committed"));
    Tree out = treeOf(m_out);
    if (committed) {
      EXPECT_EQ(written.size(), 3u);
      EXPECT_EQ(out, ours);
    } else {
      EXPECT_EQ(out, (Tree{{"volume.nrrd", "earlier volume"}})) << error;
    }
    // The link is whoever swapped it in's; the emptied folder it moved away is left where they put it.
    EXPECT_TRUE(fs::is_symlink(staging));
    EXPECT_TRUE(fs::is_empty(m_out / "moved-away"));
    fs::remove(staging);
    fs::remove_all(m_out / "moved-away");
    fs::remove_all(m_out);
    write(m_out / "volume.nrrd", "earlier volume");
  }
}

// The output folder itself swapped for a link to another folder during the commit: the files go into the folder
// as it was opened, and the paths that now lead to the other folder's namesakes are named as leading elsewhere.
TEST_F(SwappedStagingFolderTest, AnOutputFolderSwappedDuringTheCommitIsNotHandedOverByItsPaths) {
  Filesystem::StagingFolder folder(m_out.string());
  std::string error;
  ASSERT_FALSE(folder.open(error).empty()) << error;
  write(fs::path(folder.path()) / "volume.nrrd", "new volume");
  write(fs::path(folder.path()) / "extra.txt", "new extra file");
  Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
    if (step == "write marker") {
      fs::rename(m_out, fs::path(m_dir) / "moved-out");
      fs::create_directory_symlink(m_elsewhere, m_out);
    }
    return false;
  });
  std::vector<std::string> written;
  EXPECT_TRUE(folder.commit({"volume.nrrd", "extra.txt"}, written, error)) << error;
  Filesystem::StagingFolder::setStepHookForTesting(nullptr);
  EXPECT_EQ(folder.pathsLeadingElsewhere(), written);
  folder.finish();
  EXPECT_EQ(slurpFile(fs::path(m_dir) / "moved-out/volume.nrrd"), "new volume");
  EXPECT_EQ(slurpFile(m_elsewhere / "volume.nrrd"), "not the run's volume");

  // Nothing swapped: every path leads to its file.
  fs::remove(m_out);
  fs::create_directories(m_out);
  Filesystem::StagingFolder plain(m_out.string());
  ASSERT_FALSE(plain.open(error).empty()) << error;
  write(fs::path(plain.path()) / "volume.nrrd", "new volume");
  written.clear();
  EXPECT_TRUE(plain.commit({"volume.nrrd"}, written, error)) << error;
  EXPECT_TRUE(plain.pathsLeadingElsewhere().empty());
  plain.finish();
}

// A file put in the place of one the commit has just moved in (between the move and its check) is refused and
// taken out of the folder; every file of the commit is taken back and the earlier ones restored.
TEST_F(SwappedStagingFolderTest, AFileSwappedInAfterTheMoveIsRefusedAndTheCommitTakenBack) {
  Filesystem::StagingFolder folder(m_out.string());
  std::string error;
  ASSERT_FALSE(folder.open(error).empty()) << error;
  write(fs::path(folder.path()) / "extra.txt", "new extra file");
  write(fs::path(folder.path()) / "volume.nrrd", "new volume");
  int checks = 0;
  Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
    if (step == "check moved" && checks++ == 1) {
      write(m_dir + "/impostor", "not the run's volume");
      fs::rename(m_dir + "/impostor", m_out / "volume.nrrd");
    }
    return false;
  });
  std::vector<std::string> written;
  EXPECT_FALSE(folder.commit({"extra.txt", "volume.nrrd"}, written, error));
  Filesystem::StagingFolder::setStepHookForTesting(nullptr);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(written.empty());
  EXPECT_NE(error.find((m_out / "volume.nrrd").string() + ": what the folder holds under its name after the move "
                                                         "is not the file this run wrote"),
            std::string::npos)
      << error;
  EXPECT_EQ(treeOf(m_out), (Tree{{"volume.nrrd", "earlier volume"}}));
}

// A folder on the way to a name, in the output folder or in the staging folder, swapped meanwhile for a link, a
// FIFO or a file: the commit fails saying what stands where the folder was, and moves nothing.
TEST_F(SwappedStagingFolderTest, ASwappedSubFolderIsNamedWithWhatTookItsPlace) {
  struct Case {
    char const* what;
    bool inStaging;
    std::function<void(fs::path const&)> putInPlace;
    std::string error;  ///< after "<out>/mats/P_CV.txt"
  };
  fs::path const mats = m_out / "mats";
  std::vector<Case> const cases = {
      {"a link in the output folder", false, [&](fs::path const& p) { fs::create_directory_symlink(m_elsewhere / "mats", p); },
       ": its folder is reached through a symbolic link (" + mats.string() + "), not followed out of the output folder " +
           m_out.string()},
      {"a FIFO in the output folder", false, [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ": its folder " + mats.string() + " is a FIFO, not a folder"},
      {"a file in the output folder", false, [](fs::path const& p) { write(p, "a file"); },
       ": its folder " + mats.string() + " is a file, not a folder"},
      {"a link in the staging folder", true, [&](fs::path const& p) { fs::create_directory_symlink(m_elsewhere / "mats", p); },
       ": the folder it was staged in was replaced by a symbolic link meanwhile"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_out);
    write(m_out / "volume.nrrd", "earlier volume");
    write(mats / "P_CV.txt", "earlier matrices");
    Tree const elsewhere = treeOf(m_elsewhere);
    Filesystem::StagingFolder folder(m_out.string());
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    fs::path const staging = folder.path();
    write(staging / "mats/P_CV.txt", "new matrices");
    write(staging / "volume.nrrd", "new volume");
    fs::path const swapped = (c.inStaging ? staging : m_out) / "mats";
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      if (step == "take lock") {
        fs::rename(swapped, m_dir + "/moved-away");
        c.putInPlace(swapped);
      }
      return false;
    });
    std::vector<std::string> written;
    EXPECT_FALSE(folder.commit({"volume.nrrd", "mats/P_CV.txt"}, written, error));
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    folder.finish();
    EXPECT_EQ(error, (mats / "P_CV.txt").string() + c.error);
    EXPECT_EQ(slurpFile(m_out / "volume.nrrd"), "earlier volume");
    EXPECT_EQ(treeOf(m_elsewhere), elsewhere);
    fs::remove_all(m_dir + "/moved-away");
    fs::remove(swapped);
  }
}

// Where RENAME_NOREPLACE is refused, a move is a link and an unlink: when the unlink fails (here another user's
// file in a sticky folder, put in the place of the one the commit moved in, which it then cannot take out), the
// move failed, and the file keeps the one name it had rather than getting a second one in the staging folder.
// (Needs root to be the two users.)
TEST_F(StagingFolderTest, AMoveByALinkWhoseUnlinkFailsLeavesTheFileUnderOneName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to commit as uid 65534 beside root's file";
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  fs::path const out = fs::path(m_dir) / "out";
  fs::create_directories(out);
  ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
  fs::path const impostor = fs::path(m_dir) / "impostor";
  write(impostor, "root's file");
  ASSERT_EQ(::chmod(impostor.c_str(), 0666), 0);
  int ask[2], done[2], said[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(said), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    write(out / "volume.nrrd", "earlier volume");
    Filesystem::StagingFolder::setFileSystemRefusalsForTesting(true, false);
    Filesystem::StagingFolder folder(out.string());
    std::string error;
    if (folder.open(error).empty()) ::_exit(101);
    fs::path const staging = folder.path();
    write(staging / "volume.nrrd", "new volume");
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      char c = 0;
      if (step == "check moved" && ::write(ask[1], "s", 1) == 1) {
        [[maybe_unused]] auto n = ::read(done[0], &c, 1);
      }
      return false;
    });
    std::vector<std::string> written;
    bool const committed = folder.commit({"volume.nrrd"}, written, error);
    struct stat st {};
    std::string report = committed ? "committed\n" : error + "\n";
    if (::stat((out / "volume.nrrd").c_str(), &st) == 0) report += "links " + std::to_string(st.st_nlink) + "\n";
    if (fs::exists(staging / "volume.nrrd")) report += "a second name in the staging folder\n";
    [[maybe_unused]] auto n = ::write(said[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(ask[1]);
  ::close(done[0]);
  ::close(said[1]);
  char c = 0;
  if (::read(ask[0], &c, 1) == 1) {
    fs::rename(impostor, out / "volume.nrrd");
    [[maybe_unused]] auto n = ::write(done[1], "d", 1);
  }
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::waitpid(child, nullptr, 0);
  for (int fd : {ask[0], done[1], said[0]}) ::close(fd);
  EXPECT_EQ(slurpFile(out / "volume.nrrd"), "root's file");
  fs::path const target = out / "volume.nrrd";
  EXPECT_NE(report.find(target.string() + ": what the folder holds under its name after the move is not the file "
                                          "this run wrote; it cannot be taken out of the folder (Operation not "
                                          "permitted)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nlinks 1\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("a second name"), std::string::npos) << report;
}

// The folder's commit lock held by another process: the commit waits without blocking, says so once naming the
// folder, stops at once when its cancel flag is set, and gives up at its limit, saying so; nothing is moved.
TEST_F(StagingFolderTest, AHeldCommitLockIsWaitedForWithACancelAndALimit) {
  write(fs::path(m_dir) / "volume.nrrd", "earlier volume");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (!holdCommitLock(m_dir)) ::_exit(1);
    [[maybe_unused]] auto w = ::write(ready[1], "h", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  std::atomic<bool> cancel{false};
  Filesystem::StagingFolder::setCancelFlag(&cancel);
  struct Case {
    char const* what;
    std::chrono::milliseconds limit;
    int cancelAfterMs;  ///< never when negative
    std::string error;
  };
  for (Case const& c : {Case{"cancelled", std::chrono::milliseconds(60000), 150,
                             "into " + m_dir + ": stopped while waiting for the commit lock that another process holds"},
                        Case{"at its limit", std::chrono::milliseconds(300), -1,
                             "into " + m_dir + ": another process has held its commit lock for 0.3 s; giving up"}}) {
    SCOPED_TRACE(c.what);
    cancel = false;
    Filesystem::StagingFolder::setLockWaitLimitForTesting(c.limit);
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    write(fs::path(folder.path()) / "volume.nrrd", "new volume");
    std::thread canceller;
    if (c.cancelAfterMs >= 0)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.cancelAfterMs));
        cancel = true;
      });
    Log::ScopedCapture capture;
    auto const start = std::chrono::steady_clock::now();
    std::vector<std::string> written;
    EXPECT_FALSE(folder.commit({"volume.nrrd"}, written, error));
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(error, c.error);
    EXPECT_LT(seconds, 1.0);
    std::size_t waits = 0;
    for (auto const& r : capture->records())
      if (r.message.starts_with("waiting for the commit lock of " + m_dir + ", which another process holds")) ++waits;
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(treeOf(m_dir), (Tree{{"volume.nrrd", "earlier volume"}, {kCommitLock, ""}}));
  }
  Filesystem::StagingFolder::setCancelFlag(nullptr);
  Filesystem::StagingFolder::setLockWaitLimitForTesting(std::chrono::milliseconds(0));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Free again: the next commit goes through.
  EXPECT_EQ(commitNewVolume(), "");
  EXPECT_EQ(treeOf(m_dir), (Tree{{"volume.nrrd", "new volume"}}));
}

// Whatever stands under the name of an earlier version's lock (".tessarin-commit.lock": planted, or left by
// another user's or an older run) is not the lock: a commit goes through and leaves it exactly as it was. Under
// the lock's own name, anything but an empty file with one name (a link, a FIFO, a folder, a hard link to another
// file, a file with data) is refused: the commit fails naming it, moves nothing, and leaves it as it was. An empty
// lock file a killed run left is taken, and goes with the commit.
TEST_F(StagingFolderTest, APlantedLockNameIsNeitherUsedNorRemoved) {
  fs::path const victim = fs::path(m_dir) / "victim.txt";
  struct Case {
    char const* what;
    char const* name;
    std::function<void(fs::path const&)> plant;
    char const* refusal;  ///< the commit fails with "<lock> is <refusal>, not a commit lock"; null: it succeeds
    bool needsRoot = false;
  };
  char const* const old = ".tessarin-commit.lock";
  auto link = [&](fs::path const& p) { fs::create_symlink(victim, p); };
  auto fifo = [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  auto hardLink = [&](fs::path const& p) { fs::create_hard_link(victim, p); };
  std::vector<Case> const cases = {
      {"a symbolic link", old, link, nullptr},
      {"a FIFO", old, fifo, nullptr},
      {"a hard link to another file", old, hardLink, nullptr},
      {"another user's file", old,
       [](fs::path const& p) {
         write(p, "");
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       nullptr, true},
      {"this user's file left by a killed run", old, [](fs::path const& p) { write(p, ""); }, nullptr},
      {"a symbolic link under the lock's name", kCommitLock, link, "a symbolic link"},
      {"a FIFO under the lock's name", kCommitLock, fifo, "no regular file"},
      {"a folder under the lock's name", kCommitLock, [](fs::path const& p) { fs::create_directory(p); }, "a folder"},
      {"a hard link to another file under the lock's name", kCommitLock, hardLink, "a file with another name too"},
      {"a file with data under the lock's name", kCommitLock, [](fs::path const& p) { write(p, "data"); },
       "a file that is not empty"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped (needs root to plant another user's file): %s\n", c.what);
      continue;
    }
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    write(victim, "victim");
    write(fs::path(m_dir) / "volume.nrrd", "earlier volume");
    fs::path const lock = fs::path(m_dir) / c.name;
    c.plant(lock);
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    std::string const error = commitNewVolume();
    bool const committed = error.empty();
    Filesystem::recoverStagingFolders(m_dir);
    if (c.refusal) {
      EXPECT_FALSE(committed);
      EXPECT_EQ(error, "into " + m_dir + ": " + lock.string() + " is " + c.refusal +
                           ", not a commit lock; it is left as it is (remove it to save here)");
      EXPECT_EQ(slurpFile(fs::path(m_dir) / "volume.nrrd"), "earlier volume");
    } else {
      EXPECT_TRUE(committed) << error;
      EXPECT_EQ(slurpFile(fs::path(m_dir) / "volume.nrrd"), "new volume");
    }
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0) << "removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(slurpFile(victim), "victim");
  }

  // An empty lock file a killed run left is the lock: taken, and removed when the commit lets go.
  fs::remove_all(m_dir);
  fs::create_directories(m_dir);
  write(fs::path(m_dir) / kCommitLock, "");
  EXPECT_EQ(commitNewVolume(), "");
  EXPECT_EQ(treeOf(m_dir), (Tree{{"volume.nrrd", "new volume"}}));
}

// Runs `body` as the unprivileged user 65534 in a child process; its exit code (body's result), or -1.
int asSecondUser(std::function<int()> const& body) {
  pid_t const child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A shared folder (anyone may write it) whose earlier commit, by a first user, was killed half-way: a second user's
// commit into it succeeds, and while the first user commits, the second one waits for it (it can open the lock
// the first one made) rather than failing or going ahead. (Needs root to become the second user.)
TEST_F(StagingFolderTest, ASecondUserWhoMayWriteTheFolderSharesItsCommitLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the second user's commit as uid 65534";
  fs::path const shared = fs::path(m_dir) / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  write(shared / "first.txt", "first user's earlier file");
  {
    // The first user's run, killed while it moves its files in: its lock file stays.
    Filesystem::StagingFolder folder(shared.string());
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    write(fs::path(folder.path()) / "first.txt", "first user's new file");
    Filesystem::StagingFolder::setStepHookForTesting([](std::string_view step) { return step == "move in"; });
    std::vector<std::string> written;
    EXPECT_FALSE(folder.commit({"first.txt"}, written, error));
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
  }
  ASSERT_TRUE(fs::exists(shared / kCommitLock));
  auto secondCommits = [&](std::string const& name, std::string& error) {
    Filesystem::StagingFolder folder(shared.string());
    if (folder.open(error).empty()) return false;
    write(fs::path(folder.path()) / name, "second user's file");
    std::vector<std::string> written;
    if (!folder.commit({name}, written, error)) return false;
    folder.finish();
    return true;
  };
  EXPECT_EQ(asSecondUser([&] {
              std::string error;
              if (secondCommits("second.txt", error)) return 0;
              std::fprintf(stderr, "second user's commit failed: %s\n", error.c_str());
              return 12;
            }),
            0);
  EXPECT_EQ(slurpFile(shared / "second.txt"), "second user's file");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "second.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  // The first user's next run takes back its killed commit (the second user's recovery left it: not that user's).
  Filesystem::recoverStagingFolders(shared.string());
  EXPECT_EQ(slurpFile(shared / "first.txt"), "first user's earlier file");

  // While the first user commits, the second one's commit waits for the lock and gives up at its limit.
  Filesystem::StagingFolder folder(shared.string());
  std::string error;
  ASSERT_FALSE(folder.open(error).empty()) << error;
  write(fs::path(folder.path()) / "first.txt", "first user's newer file");
  int waited = -1;
  Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
    if (step == "move in" && waited < 0)
      waited = asSecondUser([&] {
        Filesystem::StagingFolder::setStepHookForTesting(nullptr);
        Filesystem::StagingFolder::setLockWaitLimitForTesting(std::chrono::milliseconds(200));
        std::string why;
        if (secondCommits("third.txt", why)) return 20;
        return why.find("another process has held its commit lock for 0.2 s") != std::string::npos ? 0 : 21;
      });
    return false;
  });
  std::vector<std::string> written;
  EXPECT_TRUE(folder.commit({"first.txt"}, written, error)) << error;
  Filesystem::StagingFolder::setStepHookForTesting(nullptr);
  folder.finish();
  EXPECT_EQ(waited, 0);
  EXPECT_FALSE(fs::exists(shared / "third.txt"));
  EXPECT_EQ(slurpFile(shared / "first.txt"), "first user's newer file");
  EXPECT_FALSE(fs::exists(shared / kCommitLock));
}

// A user who may only read the output folder holds it open and locks it every way a reader can: flock on the
// folder, and the strongest lock it can take on a lock file planted there with a mode that lets it open the file
// (0644 from a `touch`, a copy or a restore: a read lock; 0666 left from when the folder was 0777: a write lock),
// or none (0600, as a killed run of the owner leaves it). The owner's commit and its recovery go through without
// waiting on it: a lock file this program could not have made is replaced, and the reader's lock on the old one
// blocks nobody. (Today's code waits for the reader's lock and gives up.)
TEST_F(StagingFolderTest, AUserWhoMayOnlyReadTheFolderCannotHoldItsCommits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock the folder as uid 65534";
  fs::path const out = fs::path(m_dir) / "out";
  fs::create_directories(out);
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0755), 0);
  write(out / "volume.nrrd", "earlier volume");
  auto plant = [&](mode_t mode) {
    fs::remove(out / kCommitLock);
    int const fd = ::open((out / kCommitLock).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  };
  /// The reader's process, locking the folder and the lock file; what it got ('w', 'r' or '-').
  struct Reader {
    pid_t pid = -1;
    char got = 0;
  };
  auto startReader = [&] {
    Reader r;
    int ready[2];
    if (::pipe(ready) != 0) return r;
    r.pid = ::fork();
    if (r.pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      int const dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir < 0 || ::flock(dir, LOCK_EX) != 0) ::_exit(101);
      char got = '-';
      struct flock request {};
      if (int const lock = ::open((out / kCommitLock).c_str(), O_RDWR); lock >= 0) {
        request.l_type = F_WRLCK;
        if (::fcntl(lock, F_OFD_SETLK, &request) == 0) got = 'w';
      } else if (int const readOnly = ::open((out / kCommitLock).c_str(), O_RDONLY); readOnly >= 0) {
        request.l_type = F_RDLCK;  // a read lock is all a reader could take
        if (::fcntl(readOnly, F_OFD_SETLK, &request) == 0) got = 'r';
      }
      [[maybe_unused]] auto w = ::write(ready[1], &got, 1);
      ::pause();
      ::_exit(0);
    }
    if (r.pid < 0 || ::read(ready[0], &r.got, 1) != 1) r.got = 0;
    ::close(ready[0]);
    ::close(ready[1]);
    return r;
  };
  auto stopReader = [](Reader const& r) {
    if (r.pid <= 0) return;
    ::kill(r.pid, SIGKILL);
    ::waitpid(r.pid, nullptr, 0);
  };
  int waits = 0;
  Filesystem::StagingFolder::setLockWaitListener([&](std::string const&, bool first) { waits += first ? 1 : 0; });
  Filesystem::StagingFolder::setLockWaitLimitForTesting(std::chrono::milliseconds(2000));
  struct Case {
    mode_t planted;
    char readerGets;  ///< the lock the reader takes on it
    bool recovery;    ///< a commit killed before its marker, undone by a recovery while the reader holds on
  };
  for (Case const& k : {Case{0600, '-', false}, Case{0600, '-', true}, Case{0644, 'r', false},
                        Case{0644, 'r', true}, Case{0666, 'w', false}, Case{0666, 'w', true}}) {
    SCOPED_TRACE(std::string(k.recovery ? "a recovery" : "a commit") + " beside a planted lock file of mode 0" +
                 std::to_string(k.planted / 64) + std::to_string(k.planted / 8 % 8) + std::to_string(k.planted % 8));
    Filesystem::StagingFolder folder(out.string());
    std::string error;
    ASSERT_FALSE(folder.open(error).empty()) << error;
    write(fs::path(folder.path()) / "volume.nrrd", "new volume");
    std::vector<std::string> written;
    Reader reader;
    if (k.recovery) {
      Filesystem::StagingFolder::setStepHookForTesting([](std::string_view s) { return s == "write marker"; });
      EXPECT_FALSE(folder.commit({"volume.nrrd"}, written, error));
      Filesystem::StagingFolder::setStepHookForTesting(nullptr);
      plant(k.planted);
      reader = startReader();
    } else {
      plant(k.planted);
      reader = startReader();
    }
    EXPECT_EQ(reader.got, k.readerGets);
    waits = 0;
    if (k.recovery) {
      EXPECT_TRUE(Filesystem::recoverStagingFolders(out.string(), error)) << error;
      EXPECT_EQ(slurpFile(out / "volume.nrrd"), "earlier volume");
    } else {
      EXPECT_TRUE(folder.commit({"volume.nrrd"}, written, error)) << error;
      folder.finish();
      EXPECT_EQ(slurpFile(out / "volume.nrrd"), "new volume");
    }
    EXPECT_EQ(waits, 0);
    stopReader(reader);
    // Nothing of the lock is left: neither the planted file nor a fresh one under a name of its own.
    EXPECT_EQ(treeOf(out), (Tree{{"volume.nrrd", k.recovery ? "earlier volume" : "new volume"}}));
    write(out / "volume.nrrd", "earlier volume");
  }
  Filesystem::StagingFolder::setLockWaitListener(nullptr);
  Filesystem::StagingFolder::setLockWaitLimitForTesting(std::chrono::milliseconds(0));
}

// The lock file as the program makes it: readable and writable by the folder's owner, by its group when the
// group may write the folder (the folder's group), and by everyone when everyone may; made by the superuser in
// another user's folder, it is that user's. One a killed run left is the lock for the next run (the same file).
TEST_F(StagingFolderTest, TheCommitLockIsMadeForTheWritersOfTheFolderAlone) {
  struct Case {
    mode_t folder;
    mode_t lock;
    bool othersFolder;  ///< the folder belongs to uid 65534 (needs root)
  };
  for (Case const& c : {Case{0700, 0600, false}, Case{0755, 0600, false}, Case{0770, 0660, false},
                        Case{0775, 0660, false}, Case{0777, 0666, false}, Case{01777, 0666, false},
                        Case{0775, 0660, true}}) {
    SCOPED_TRACE("folder mode " + std::to_string(c.folder) + (c.othersFolder ? " of uid 65534" : ""));
    if (c.othersFolder && ::geteuid() != 0) continue;
    fs::path const out = fs::path(m_dir) / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_EQ(::chmod(out.c_str(), c.folder), 0);
    gid_t const group = ::geteuid() == 0 ? 65534 : ::getegid();
    ASSERT_EQ(::chown(out.c_str(), c.othersFolder ? 65534 : static_cast<uid_t>(-1), group), 0);
    struct stat seen {}, left {};
    auto commitOnce = [&](bool kill) {
      Filesystem::StagingFolder folder(out.string());
      std::string error;
      ASSERT_FALSE(folder.open(error).empty()) << error;
      write(fs::path(folder.path()) / "volume.nrrd", "new volume");
      Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
        if (step != "write journal") return false;
        EXPECT_EQ(::lstat((out / kCommitLock).c_str(), &seen), 0);
        return kill;
      });
      std::vector<std::string> written;
      EXPECT_EQ(folder.commit({"volume.nrrd"}, written, error), !kill) << error;
      Filesystem::StagingFolder::setStepHookForTesting(nullptr);
      if (!kill) folder.finish();
    };
    commitOnce(true);
    EXPECT_EQ(seen.st_mode & 07777, c.lock);
    EXPECT_EQ(seen.st_uid, c.othersFolder ? 65534u : ::geteuid());
    if (c.lock & 070) {
      EXPECT_EQ(seen.st_gid, group);
    }
    ASSERT_EQ(::lstat((out / kCommitLock).c_str(), &left), 0) << "a killed run leaves its lock file";
    // (Still there, so a fresh file could not have the same inode.)
    commitOnce(false);
    EXPECT_EQ(seen.st_ino, left.st_ino) << "the lock file a killed run left was not taken";
    Filesystem::recoverStagingFolders(out.string());
    // Nothing else is left: no fresh lock file under a name of its own.
    EXPECT_EQ(treeOf(out), (Tree{{"volume.nrrd", "new volume"}}));
  }
}

// A lock file of another user that this program could not have made (a co-user's 0600 one in a shared folder) is
// replaced where this user may (a folder without the sticky bit); in a sticky folder it may not, and the save
// fails naming its owner and what to do, leaving it as it is. (Needs root to be the two users.)
TEST_F(StagingFolderTest, AnotherUsersLockFileIsReplacedOrNamedWithItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant uid 1's file and commit as uid 65534";
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  fs::path const shared = fs::path(m_dir) / "shared";
  struct passwd const* owner = ::getpwuid(1);
  std::string const ownerText = (owner ? std::string(owner->pw_name) + " (uid 1)" : std::string("uid 1"));
  for (mode_t const folderMode : {mode_t(0777), mode_t(01777)}) {
    bool const sticky = folderMode & S_ISVTX;
    SCOPED_TRACE(sticky ? "a sticky folder" : "a folder without the sticky bit");
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), folderMode), 0);
    fs::path const lock = shared / kCommitLock;
    write(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), 1, 1), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    int const code = asSecondUser([&] {
      std::string error;
      Filesystem::StagingFolder folder(shared.string());
      if (folder.open(error).empty()) return 10;
      write(fs::path(folder.path()) / "volume.nrrd", "new volume");
      std::vector<std::string> written;
      bool const committed = folder.commit({"volume.nrrd"}, written, error);
      folder.finish();
      [[maybe_unused]] auto n = ::write(result[1], error.data(), error.size());
      return committed ? 0 : 1;
    });
    ::close(result[1]);
    std::string error;
    char buffer[4096];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<std::size_t>(n));
    ::close(result[0]);
    struct stat after {};
    if (sticky) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(error, "into " + shared.string() + ": " + lock.string() +
                           " is no commit lock this program could have made (its mode is 0600, not 0666), and it "
                           "belongs to " + ownerText + ", so this user may not replace it here; ask " + ownerText +
                           " or the owner of the folder to remove it");
      EXPECT_FALSE(fs::exists(shared / "volume.nrrd"));
      ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, 1u);
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      // Nothing else is left beside it.
      EXPECT_EQ(treeOf(shared), (Tree{{kCommitLock, ""}}));
    } else {
      EXPECT_EQ(code, 0) << error;
      EXPECT_EQ(slurpFile(shared / "volume.nrrd"), "new volume");
      EXPECT_EQ(treeOf(shared), (Tree{{"volume.nrrd", "new volume"}}));
    }
  }
}

// On a file system that refuses locks (ENOLCK), nothing can be saved, and the save says so, whether the lock file
// is to be made or is there already.
TEST_F(StagingFolderTest, AFileSystemWithoutLocksSavesNothingAndSaysSo) {
  for (bool const lockFileThere : {false, true}) {
    SCOPED_TRACE(lockFileThere ? "a lock file there" : "no lock file");
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    write(fs::path(m_dir) / "volume.nrrd", "earlier volume");
    if (lockFileThere) {
      int const fd = ::open((fs::path(m_dir) / kCommitLock).c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    Filesystem::StagingFolder::setFileSystemRefusalsForTesting(false, false, true);
    std::string const error = commitNewVolume();
    Filesystem::StagingFolder::setFileSystemRefusalsForTesting(false, false, false);
    EXPECT_EQ(error, "into " + m_dir + ": cannot take its commit lock " + m_dir + "/" + kCommitLock +
                         ": its file system refuses locks (No locks available), so nothing can be saved there; "
                         "give an output folder on another file system");
    EXPECT_EQ(slurpFile(fs::path(m_dir) / "volume.nrrd"), "earlier volume");
    Tree expected{{"volume.nrrd", "earlier volume"}};
    if (lockFileThere) expected[kCommitLock] = "";
    EXPECT_EQ(treeOf(m_dir), expected);
  }
}

}  // namespace
