#pragma once
// Runs the `tessarin` command line as a subprocess, the way a user does, in a fresh folder per test.
#include "support/PluginFolder.h"
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

  fs::path m_dir;
};

}  // namespace TessarinTest
