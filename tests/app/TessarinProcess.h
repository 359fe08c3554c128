#pragma once
// Runs the `tessarin` command line as a subprocess, the way a user does, in a fresh folder per test.
#include "support/PluginFolder.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TessarinTest {

namespace fs = std::filesystem;

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(fs::path const& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string pluginPath() { return pluginFolder(); }

class TessarinProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(pluginPath().empty()) << "TESSARIN_PLUGIN_PATH must name the build's plug-in folder";
    m_dir = fs::temp_directory_path() / ("tessarin-app-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  /// Runs tessarin with the arguments (already shell-quoted where needed), after an optional environment
  /// prefix; with `inTestFolder` the test's folder is the working directory.
  ProcessResult run(std::string const& args, std::string const& env = {}, bool inTestFolder = false) {
    auto out = m_dir / "stdout.txt";
    auto err = m_dir / "stderr.txt";
    std::string cmd = (inTestFolder ? "cd " + m_dir.string() + " && " : std::string()) + env + " " +
                      std::string(TESSARIN_BIN_DIR) + "/tessarin " + args + " >" + out.string() + " 2>" + err.string();
    int status = std::system(cmd.c_str());
    ProcessResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  /// The same, in the test's folder, handing the output texts back through the references.
  int run(std::string const& args, std::string& out, std::string& err) {
    ProcessResult r = run(args, {}, true);
    out = std::move(r.out);
    err = std::move(r.err);
    return r.exitCode;
  }

  /// What a run that was sent a signal did: its exit code (-1 when it ended by a signal or had to be killed), the
  /// seconds from the signal to its end, and its standard error.
  struct SignalledRun {
    int exitCode = -1;
    double secondsToEnd = 0.0;
    std::string err;
  };

  /// Starts tessarin with the arguments (and the environment's "NAME=value ..." added), waits until its standard
  /// error shows `started` (empty: at once), then `delay` more, sends `signal`, and waits for the end (at most `limit` seconds,
  /// after which it is killed).
  SignalledRun runAndSignal(std::string const& args, std::string const& env, std::string const& started, int signal,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(1000),
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    // A file of its own per run: a stale one would show `started` before this run printed anything.
    static int runs = 0;
    fs::path const err = m_dir / ("signalled-stderr-" + std::to_string(++runs) + ".txt");
    fs::remove(err);
    std::string const cmd = "exec " + (env.empty() ? std::string() : "env " + env + " ") +
                            std::string(TESSARIN_BIN_DIR) + "/tessarin " + args + " >/dev/null 2>" + err.string();
    SignalledRun r;
    pid_t const pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    using Clock = std::chrono::steady_clock;
    int status = 0;
    bool ended = false;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (started.empty() || slurp(err).find(started) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, signal);
      auto const sent = Clock::now();
      for (auto until = sent + limit; !ended && Clock::now() < until;) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      r.secondsToEnd = std::chrono::duration<double>(Clock::now() - sent).count();
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    r.exitCode = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = slurp(err);
    return r;
  }

  fs::path m_dir;
};

/// The files in a folder, hidden ones (temporary files) included, sorted.
inline std::vector<std::string> filesIn(fs::path const& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// Root mean square difference of the first frames of two image files; NaN when they cannot be compared.
inline double rmse(fs::path const& a, fs::path const& b) {
  auto va = Tessarin::IO::loadImageSet(a.string());
  auto vb = Tessarin::IO::loadImageSet(b.string());
  if (!va || !vb || va->mem(0)->pixelCount() != vb->mem(0)->pixelCount()) return NAN;
  double sum = 0;
  std::size_t const n = va->mem(0)->pixelCount();
  for (std::size_t k = 0; k < n; ++k) {
    double const d = va->mem(0)->elementAsDouble(k) - vb->mem(0)->elementAsDouble(k);
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

/// A small demo acquisition made once per test suite: projections with their scan geometry (projections.tsr)
/// and the phantom volume, whose grid serves as a reconstruction grid.
class DemoAcquisitionTest : public TessarinProcessTest {
protected:
  static void SetUpTestSuite() {
    s_acquisition = fs::temp_directory_path() / ("tessarin-app-" + std::to_string(::getpid()) + "-acquisition");
    fs::remove_all(s_acquisition);
    std::string const cmd = std::string(TESSARIN_BIN_DIR) +
                            "/tessarin demo --size 16 --frames 24 --detector 24 --output " + s_acquisition.string() +
                            " >/dev/null 2>&1";
    s_demoExit = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() { fs::remove_all(s_acquisition); }
  void SetUp() override {
    TessarinProcessTest::SetUp();
    ASSERT_EQ(s_demoExit, 0) << "the demo could not make the acquisition";
  }

  static fs::path projections() { return s_acquisition / "projections.tsr"; }
  static fs::path phantom() { return s_acquisition / "phantom.nrrd"; }

  /// An algorithm configuration file NAME.xml in the test's folder; its root is named ROOT (default NAME).
  fs::path writeConfig(std::string const& name, std::string const& body, std::string const& root = {}) {
    fs::path path = m_dir / (name + ".xml");
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\""
                        << (root.empty() ? name : root) << "\">\n" << body << "</properties>\n";
    return path;
  }

  static inline fs::path s_acquisition;
  static inline int s_demoExit = -1;
};

}  // namespace TessarinTest
