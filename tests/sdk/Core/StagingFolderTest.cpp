// The whole-or-nothing commit stopped at every one of its steps, as a kill would stop it: the next recovery leaves
// the folder exactly as before the commit (not finished) or exactly as after it (finished), never a mixture,
// and a recovery stopped half-way and run again gets there too.
#include <gtest/gtest.h>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/StagingFolder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

void write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class StagingFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = Filesystem::createTemporaryDirectory("staging-test");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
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
    std::vector<std::string> names;
    for (auto const& [k, v] : staged) {
      write(fs::path(folder.path()) / k, v);
      names.push_back(k);
    }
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
  std::vector<std::string> names;
  for (auto const& [k, v] : staged) {
    write(fs::path(folder.path()) / k, v);
    names.push_back(k);
  }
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
