#pragma once
// Shared pieces of the Python plug-in tests: environment variables set for one scope, a private
// settings store, and a log capture that sees every level of "Python".
#include <gtest/gtest.h>

#include "Core/Filesystem.h"
#include "Core/Log.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace Tessarin::PythonTests {

/// Sets or unsets variables and restores the previous values when destroyed.
class ScopedEnvironment {
public:
  ~ScopedEnvironment() {
    for (auto const& [name, value] : m_saved) {
      if (value) Filesystem::setEnvironment(name, *value);
      else Filesystem::unsetEnvironment(name);
    }
  }
  void set(std::string const& name, std::string const& value) {
    remember(name);
    Filesystem::setEnvironment(name, value);
  }
  void unset(std::string const& name) {
    remember(name);
    Filesystem::unsetEnvironment(name);
  }

private:
  void remember(std::string const& name) {
    if (!m_saved.count(name)) m_saved[name] = Filesystem::getEnvironment(name);
  }
  std::map<std::string, std::optional<std::string>> m_saved;
};

/// A temporary folder holding the settings file and the older Qt settings store of one test; no
/// virtual or conda environment active; every log level of every category captured.
class PythonTestBase : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = Filesystem::createTemporaryDirectory("tessarin-python-test");
    m_env.set("TESSARIN_SETTINGS_FILE", Filesystem::joinPath(m_dir, "settings.xml"));
    m_env.set("XDG_CONFIG_HOME", Filesystem::joinPath(m_dir, "config"));
    m_env.unset("VIRTUAL_ENV");
    m_env.unset("CONDA_PREFIX");
    m_globalLevel = Log::g_globalLevel.load();
    Log::g_globalLevel = 0;
    Log::clearCategoryLevels();
  }
  void TearDown() override {
    Log::g_globalLevel = m_globalLevel;
    Log::setCategoryLevel("", Log::Warning);
    Filesystem::removeAll(m_dir);
  }
  std::string path(std::string const& name) const { return Filesystem::joinPath(m_dir, name); }
  /// The build's `tessarin` program, beside the plug-in folder TESSARIN_PLUGIN_PATH names; empty (with a
  /// test failure) where it is missing.
  static std::string tessarinProgram() {
    auto plugins = Filesystem::getEnvironment("TESSARIN_PLUGIN_PATH");
    if (!plugins) {
      ADD_FAILURE() << "TESSARIN_PLUGIN_PATH must name the build's plug-in folder";
      return {};
    }
    std::string const program = Filesystem::joinPath(Filesystem::parentPath(*plugins), "bin/tessarin");
    if (!Filesystem::isFile(program)) {
      ADD_FAILURE() << program;
      return {};
    }
    return program;
  }
  /// Writes a file, creating its folders; `executable` makes it a program.
  std::string writeFile(std::string const& name, std::string const& content, bool executable = false);

  std::string m_dir;
  ScopedEnvironment m_env;
  int m_globalLevel = 0;
};

inline std::string PythonTestBase::writeFile(std::string const& name, std::string const& content, bool executable) {
  std::string const p = path(name);
  Filesystem::createDirectories(Filesystem::parentPath(p));
  EXPECT_TRUE(Filesystem::writeFileAtomic(p, content));
  if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

/// The system Python that the tests run (never a Python found first on PATH).
inline std::string const kSystemPython = "/usr/bin/python3";

/// True under CI (CI=true or CI=1): a missing Python or virtual-environment module then fails a test instead
/// of skipping it, so that a machine without python3-venv cannot pass with the Python plug-in untested (as
/// TESSARIN_GL_REQUIRED does for the GPU tests).
inline bool pythonRequired() {
  std::string const ci = Filesystem::getEnvironment("CI").value_or("");
  return ci == "true" || ci == "1";
}

}  // namespace Tessarin::PythonTests

/// Skips the current test for want of Python (`why` is streamed), or fails it under CI.
#define TESSARIN_PYTHON_UNAVAILABLE(why)                                                     \
  do {                                                                                      \
    if (::Tessarin::PythonTests::pythonRequired()) GTEST_FAIL() << why << ", and CI needs Python"; \
    GTEST_SKIP() << why;                                                                    \
  } while (0)
