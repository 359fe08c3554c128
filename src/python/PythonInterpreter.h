#pragma once
// The embedded interpreter as libTessarinPython and its users see it. The object is made by a
// per-version interpreter plug-in (python/TessarinPythonInterpreter3.<minor>.so beside
// libTessarinPython.so, built against that Python's headers) through its exported C factory
// "createPythonInterpreter"; PythonPlugin owns it, other plug-ins borrow it.
//
// Header-only on purpose: the interpreter plug-in implements it without linking libTessarinPython.
// Every failure is thrown as std::runtime_error (a Python error carries its formatted traceback).
// Calls may come from any thread: each one takes the interpreter lock for its duration.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tessarin {

class ApplicationController;
class Data;

class PythonInterpreter {
public:
  /// What initialize hands back; destroying it (before the interpreter) ends the Python session.
  class Session {
  public:
    virtual ~Session() = default;
  };

  using Variables = std::unordered_map<std::string, std::shared_ptr<Data>>;

  virtual ~PythonInterpreter() = default;

  /// The Python version the interpreter was built for, "3.11".
  virtual std::string version() const = 0;

  /// Evaluates a Python expression in the namespace of `execute`, with each entry of `variables`
  /// visible under its key. An image set appears as a `tessarin.SharedImageSet` sharing the caller's
  /// set (no values copied): what Python writes into it, assigns to it (`assign_array`) or appends
  /// is in the caller's set when the call returns, also when it fails part way. Other data appear
  /// as None. Returns the expression's value as image sets: a `tessarin.SharedImageSet` gives its
  /// own set, a number or array a new one, a tuple or list one per element; None and values that
  /// are not numeric give nothing.
  virtual std::vector<std::shared_ptr<Data>> evaluate(std::string const& expression, Variables& variables) = 0;
  /// Runs a Python script file in the namespace of `execute`.
  virtual void runScriptFile(std::string const& path) = 0;
  /// Runs Python code in the interpreter's main namespace; what it defines stays for later calls.
  virtual void execute(std::string const& code) = 0;
  /// Sets up the interpreter configuration (program, prefix, virtual environment); starts nothing.
  virtual void prepare() = 0;
  virtual void setApplicationController(ApplicationController& controller) = 0;
  /// Starts Python. Call once, after prepare.
  virtual std::unique_ptr<Session> initialize() = 0;
};

}  // namespace Tessarin

extern "C" {
/// Signature of the factory every interpreter plug-in exports as "createPythonInterpreter":
/// runtime library path, interpreter plug-in folder, Python executable (empty when none) and
/// virtual-environment name (may be empty). The caller owns the result.
using TessarinCreatePythonInterpreter = Tessarin::PythonInterpreter* (*)(char const* libraryPath,
                                                                         char const* pluginFolder,
                                                                         wchar_t const* executable,
                                                                         char const* virtualEnv);
}
