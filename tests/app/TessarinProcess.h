#pragma once
// Runs the `tessarin` command line as a subprocess, the way a user does, in a fresh folder per test.
#include "support/PluginFolder.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
