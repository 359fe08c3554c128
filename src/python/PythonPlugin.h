#pragma once
// The plug-in object of libTessarinPython: finds a Python 3 installation, loads its runtime
// library and the matching interpreter plug-in, starts one embedded interpreter and lends it to
// other plug-ins. Other plug-ins find it among the host's loaded plug-ins by a checked cast from
// PluginBase, so the class is exported from the library.
//
// init() never throws; every failure is a log line in "Python" plus a status (0 started, 2
// abandoned, 3 no runtime library handle), and the plug-in stays loaded without an
// interpreter. Tested in tests/python/PythonStartupTest.cpp, PythonMainRoadTest.cpp and PythonAppTest.cpp.
#include "Core/DynamicLibrary.h"
#include "Core/Filesystem.h"
#include "Lib/Plugin/TessarinLibPlugin.h"
#include "python/PythonInterpreter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Tessarin {

class __attribute__((visibility("default"))) PythonPlugin : public TessarinLibPlugin {
public:
  PythonPlugin();
  /// Releases the session, then the interpreter, then the runtime library handle.
  ~PythonPlugin() override;

  static char const* id();
  std::string author() const override;
  std::string description() const override;
  int init() override;
  void setApplicationController(ApplicationController& controller) override;
  /// "interpreter: Python 3.11 (<runtime library>)" or "interpreter: not running".
  std::string state() const override;

  /// True exactly when an initialised interpreter is held.
  bool isInterpreterRunning() const;
  /// The held interpreter, borrowed; null when none.
  PythonInterpreter* interpreter() const;
  /// Held by a user of the shared interpreter across calls that belong together (code executed,
  /// then evaluated), so no other user's code runs in between. Recursive: a holder may call again.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lockInterpreter() const;
  /// Takes over an interpreter started elsewhere (embedding hosts, tests); replaces the held one.
  void adoptInterpreter(std::unique_ptr<PythonInterpreter> interpreter);

  /// Finds python/TessarinPythonInterpreter<major>.<minor>.so beside this library and asks it for a new
  /// interpreter; null (with a log line) when there is none or it cannot be loaded. Throws
  /// std::runtime_error "Could not locate plugin directory" when this library is not loaded.
  std::unique_ptr<PythonInterpreter> loadInterpreter(std::string const& libraryPath, int major, int minor,
                                                     std::optional<std::string> executable,
                                                     std::string virtualEnv) const;
  /// The same over a given interpreter folder.
  static std::unique_ptr<PythonInterpreter> loadInterpreterFrom(std::string const& interpreterFolder,
                                                                std::string const& libraryPath, int major,
                                                                int minor, std::optional<std::string> executable,
                                                                std::string const& virtualEnv);

  /// Major and minor version at the start of a Py_GetVersion text ("3.12.1 (main, ...)" is 3, 12).
  static std::optional<std::pair<int, int>> parseVersion(std::string const& text);
  /// Whether the configured path names a runtime library rather than an executable: extension
  /// "so", "dll", "dylib" or "pyd", or a versioned Linux name ("libpython3.11.so.1.0").
  static bool isLibraryPath(Filesystem::Path const& path);
  /// UTF-8 to wide text; std::range_error "wstring_convert: from_bytes error" on invalid input.
  static std::wstring toWide(std::string const& utf8);

private:
  int start();

  Filesystem::Path m_pythonPath;
  std::string m_virtualEnvName;
  std::optional<std::string> m_pythonExecutable;
  std::unique_ptr<Platform::DynamicLib> m_runtime;
  std::unique_ptr<PythonInterpreter> m_interpreter;
  mutable std::recursive_mutex m_interpreterMutex;
  std::unique_ptr<PythonInterpreter::Session> m_session;
  std::string m_version;
};

}  // namespace Tessarin
