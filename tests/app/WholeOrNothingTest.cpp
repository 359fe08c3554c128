// Whole or nothing for every command: a stopped `demo` keeps what an earlier run wrote, a signal is honoured
// however early it comes, and the clean-up of what killed runs left never takes a live run's staging folder nor
// loses the earlier files a killed commit had moved aside.
#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TessarinTest::filesIn;
using TessarinTest::slurp;

class WholeOrNothingTest : public TessarinTest::TessarinProcessTest {
protected:
  /// The id of a process that has ended: kill(pid, 0) says it is gone, as it does for a run in another PID
  /// namespace or on another host.
  static pid_t endedProcess() {
    pid_t const gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    return gone;
  }
  fs::path sheppLoganConfig(std::string const& type = "5126") {
    fs::path const path = m_dir / "phantom.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<properties name=\"SheppLogan\">\n"
                           "<param name=\"dim\" value=\"8\" /><param name=\"type\" value=\""
                        << type << "\" /></properties>\n";
    return path;
  }
};

std::vector<std::string> contentsOf(fs::path const& dir, std::vector<std::string> const& names) {
  std::vector<std::string> out;
  for (auto const& n : names) out.push_back(slurp(dir / n));
  return out;
}

}  // namespace

// Ctrl-C while the demo writes its files (several are written by then): every file of the earlier run in that
// folder is still there with its contents, and nothing of the stopped run is left.
TEST_F(WholeOrNothingTest, AStoppedDemoKeepsTheFilesOfAnEarlierRun) {
  fs::path const out = m_dir / "demo";
  auto first = run("demo --size 16 --frames 24 --detector 24 --output " + out.string());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::vector<std::string> const previous = filesIn(out);
  ASSERT_EQ(previous.size(), 12u) << testing::PrintToString(previous);
  std::vector<std::string> const contents = contentsOf(out, previous);

  // Another size, so that every file of the second run differs from the first; the signal comes after about
  // 100 KB, when the phantom and the projection stack are written.
  auto second = run("demo --size 20 --frames 30 --detector 30 --output " + out.string(),
                    std::string("TESSARIN_PRELOAD_AFTER_BYTES=100000 LD_PRELOAD=") + TESSARIN_INTERRUPT_PRELOAD);
  EXPECT_EQ(second.exitCode, 130) << second.err;
  EXPECT_NE(second.err.find("the demo was cancelled; nothing was saved"), std::string::npos) << second.err;
  EXPECT_EQ(filesIn(out), previous);
  EXPECT_EQ(contentsOf(out, previous), contents);
}

// A signal at any moment of a run, from the loader's first steps on: the run stops with 130 (or, before the
// program could install its handler, dies of the signal) and never fails with 1; the output folder it made
// does not stay. On a fast machine the last delays may come after the run put its outputs in place: then all
// twelve of them are there, whatever ended the process.
TEST_F(WholeOrNothingTest, ASignalIsHonouredFromTheStart) {
  for (int delayMs : {2, 10, 25, 40, 60, 80, 100, 130, 160}) {
    SCOPED_TRACE("signal after " + std::to_string(delayMs) + " ms");
    fs::path const out = m_dir / "early";
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int const devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      std::string const bin = std::string(TESSARIN_BIN_DIR) + "/tessarin";
      ::execl(bin.c_str(), "tessarin", "demo", "--size", "32", "--frames", "64", "--detector", "64", "--output",
              out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    timespec const wait{0, delayMs * 1000000L};
    ::nanosleep(&wait, nullptr);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    bool const stopped = (WIFEXITED(status) && WEXITSTATUS(status) == 130) ||
                         (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    bool const saved = fs::exists(out);
    bool const completed = saved && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(stopped || completed) << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                            : "signal " + std::to_string(WTERMSIG(status)));
    if (saved) {
      EXPECT_EQ(filesIn(out).size(), 12u) << testing::PrintToString(filesIn(out));
    }
    fs::remove_all(out);
  }
}

// A staging folder whose process id looks dead (another PID namespace, another host on a shared folder) but
// which a live run holds locked is left alone by the next run's clean-up.
TEST_F(WholeOrNothingTest, ALockedStagingFolderOfAnotherRunIsLeftAlone) {
  fs::path const out = m_dir / "shared";
  fs::path const theirs = out / (".tessarin-staging." + std::to_string(endedProcess()));
  fs::create_directories(theirs);
  std::ofstream(theirs / "volume.nrrd") << "being written by a live run";
  int const lock = ::open((theirs / ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto r = run("run CT.SheppLogan --config " + sheppLoganConfig().string() + " --output " + out.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(slurp(theirs / "volume.nrrd"), "being written by a live run");
  ::close(lock);

  // Once its run is gone (the lock goes with it), the folder is a leftover like any other.
  r = run("run CT.SheppLogan --config " + sheppLoganConfig().string() + " --output " + out.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(theirs));
}

// Staging folders planted in the output folder (by another user of a shared folder, or unpacked from someone's
// archive) make a plain run delete, replace or create nothing: each is left alone with a warning naming it, and
// the files beside it and beyond a link out of the folder keep their contents.
TEST_F(WholeOrNothingTest, APlantedStagingFolderChangesNothing) {
  using namespace std::string_literals;
  struct Case {
    char const* what;
    std::string journal;  ///< none when empty
    std::vector<std::string> planted;  ///< files inside the staging folder
    bool lock = true;
  };
  for (Case const& c : {Case{"a new name", "tessarin-commit 1\nNimportant.txt\0"s, {}},
                        Case{"a replaced name", "tessarin-commit 1\nRimportant.txt\0"s, {".previous/important.txt"}},
                        Case{"a new name through a link", "tessarin-commit 1\nNlink/victim.txt\0"s, {}},
                        Case{"a replaced name through a link", "tessarin-commit 1\nRlink/x\0"s, {".previous/link/x"}},
                        Case{"no lock, a dead process, files put aside", "", {".previous/important.txt"}, false}}) {
    SCOPED_TRACE(c.what);
    fs::path const out = m_dir / "F", elsewhere = m_dir / "elsewhere";
    fs::remove_all(out);
    fs::remove_all(elsewhere);
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    std::ofstream(out / "important.txt") << "important";
    std::ofstream(elsewhere / "victim.txt") << "victim";
    fs::create_directory_symlink(elsewhere, out / "link");
    fs::path const staging = out / (".tessarin-staging." + std::to_string(endedProcess()) + ".planted");
    fs::create_directories(staging);
    if (!c.journal.empty()) std::ofstream(staging / ".commit", std::ios::binary) << c.journal;
    if (c.lock) std::ofstream(staging / ".lock") << "";
    for (auto const& name : c.planted) {
      fs::create_directories((staging / name).parent_path());
      std::ofstream(staging / name) << "planted";
    }

    auto r = run("run CT.SheppLogan --config " + sheppLoganConfig().string() + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the staging folder " + staging.string() + " is left alone"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(out / "important.txt"), "important");
    EXPECT_EQ(filesIn(elsewhere), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(slurp(elsewhere / "victim.txt"), "victim");
    for (auto const& name : c.planted) EXPECT_EQ(slurp(staging / name), "planted") << name;
  }
}

// A run killed after its commit, while it removes its staging folder (the files are in place and listed): the
// next run into the folder keeps the killed run's files and only clears its staging folder, even when that run
// itself fails.
TEST_F(WholeOrNothingTest, ARunKilledDuringItsCleanUpKeepsItsCommittedFiles) {
  fs::path const out = m_dir / "cleanup";
  auto first = run("run CT.SheppLogan --config " + sheppLoganConfig().string() + " --output " + out.string());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::vector<std::string> const names = filesIn(out);
  ASSERT_FALSE(names.empty());
  std::vector<std::string> const earlier = contentsOf(out, names);

  // Another phantom size, so that every file differs; killed at its first removal inside its staging folder.
  fs::path const bigger = m_dir / "bigger.xml";
  std::ofstream(bigger) << "<?xml version=\"1.0\"?>\n<properties name=\"SheppLogan\">\n"
                           "<param name=\"dim\" value=\"12\" /><param name=\"type\" value=\"5126\" /></properties>\n";
  auto killed = run("run CT.SheppLogan --config " + bigger.string() + " --output " + out.string(),
                    std::string("TESSARIN_PRELOAD_KILL_ON_REMOVE=.tessarin-staging. LD_PRELOAD=") +
                        TESSARIN_INTERRUPT_PRELOAD);
  EXPECT_NE(killed.exitCode, 0) << killed.err;
  for (auto const& n : names) EXPECT_NE(killed.out.find((out / n).string()), std::string::npos) << killed.out;
  std::vector<std::string> const committed = contentsOf(out, names);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_NE(committed[i], earlier[i]) << names[i];
  bool stagingLeft = false;
  for (auto const& n : filesIn(out)) stagingLeft = stagingLeft || n.starts_with(".tessarin-staging.");
  ASSERT_TRUE(stagingLeft) << "the kill did not come during the clean-up";

  auto next = run("run CT.SheppLogan --config " + sheppLoganConfig("5124").string() + " --output " + out.string());
  EXPECT_NE(next.exitCode, 0) << next.err;  // refused: nothing new is saved
  EXPECT_EQ(filesIn(out), names);
  EXPECT_EQ(contentsOf(out, names), committed);
}
