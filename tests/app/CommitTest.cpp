// What a run does around the commit of its outputs, seen from outside: a folder whose commit lock another process
// holds is named at once and a signal ends the wait, an output folder too deep for the files a run saves there is
// refused before any work, and a failed save names the file where it would have gone.
#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TessarinTest::filesIn;
using TessarinTest::slurp;

class CommitTest : public TessarinTest::TessarinProcessTest {
protected:
  fs::path sheppLoganConfig() {
    fs::path const path = m_dir / "phantom.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<properties name=\"SheppLogan\">\n"
                           "<param name=\"dim\" value=\"8\" /><param name=\"type\" value=\"5126\" /></properties>\n";
    return path;
  }
};

// Another process holds the output folder's commit lock (a stuck run, a run of another user): the run says which
// folder it waits for as soon as it waits, and SIGTERM ends it within a second with 130, nothing saved.
TEST_F(CommitTest, AHeldCommitLockIsNamedAndASignalEndsTheWait) {
  fs::path const out = m_dir / "held";
  fs::create_directories(out);
  std::ofstream(out / "earlier.txt") << "earlier";
  // Held as a run holds it: a write lock on the folder's lock file.
  fs::path const lockFile = out / ".tessarin-commit-lock";
  int const lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  struct flock request {};
  request.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &request), 0);

  fs::path const err = m_dir / "stderr.txt";
  std::string const config = sheppLoganConfig().string();
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int const devNull = ::open("/dev/null", O_WRONLY);
    int const errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devNull, 1);
    ::dup2(errFd, 2);
    std::string const bin = std::string(TESSARIN_BIN_DIR) + "/tessarin";
    ::execl(bin.c_str(), "tessarin", "run", "CT.SheppLogan", "--config", config.c_str(), "--output", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string const waiting = "waiting for the commit lock of " + out.string() + ", which another process holds";
  auto const start = std::chrono::steady_clock::now();
  while (slurp(err).find(waiting) == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(slurp(err).find(waiting), std::string::npos) << slurp(err);

  auto const signalled = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ::close(lock);
  fs::remove(lockFile);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130) << slurp(err);
  EXPECT_LT(seconds, 1.0);
  EXPECT_NE(slurp(err).find("was stopped by a signal; nothing was saved"), std::string::npos) << slurp(err);
  EXPECT_EQ(filesIn(out), std::vector<std::string>{"earlier.txt"});
}

// An output folder whose path leaves too little room under the system's path limit for the staging folder and a
// file name is refused at once, with the reason, before anything is computed or made (today's runs fail at 4,090
// characters on the write probe and between about 4,040 and 4,060 only once computed); one with room is used.
TEST_F(CommitTest, AnOutputFolderTooDeepForItsFilesIsRefusedBeforeAnyWork) {
  for (std::size_t const length : {std::size_t(4090), std::size_t(4050), std::size_t(3900)}) {
    SCOPED_TRACE(std::to_string(length) + " characters");
    std::string deep = m_dir.string();
    while (deep.size() + 202 < length) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(length - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), length);
    auto const r = run("run CT.SheppLogan --config " + sheppLoganConfig().string() + " --output " + deep);
    if (length == 3900) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(fs::exists(deep + "/SheppLogan.nrrd")) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(r.err.find("tessarin: the path of the output folder is " + std::to_string(length) +
                           " characters long; the files saved there, through a staging folder inside it, need "),
                0u)
          << r.err;
      EXPECT_EQ(r.err.find("SheppLogan"), std::string::npos) << "computed first: " << r.err;
    }
    fs::remove_all(m_dir / std::string(200, 'd'));
  }
}

// The demo on a full disk names the file that could not be written where it was to go, in the output folder,
// never inside the run's hidden staging folder.
TEST_F(CommitTest, AFullDiskInTheDemoNamesTheOutputFolder) {
  fs::path const out = m_dir / "demo";
  auto const r = run("demo --size 16 --frames 24 --detector 24 --output " + out.string(),
                     std::string("TESSARIN_PRELOAD_AFTER_BYTES=100000 TESSARIN_PRELOAD_DISK_FULL=1 LD_PRELOAD=") +
                         TESSARIN_INTERRUPT_PRELOAD);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(out.string() + "/"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".tessarin-staging."), std::string::npos) << r.err;
}

}  // namespace
