#pragma once
// Operating-system services of the host that are not files: the loader's view of the loaded
// libraries, environment variables and starting a child program. Linux only.
#include <optional>
#include <string>
#include <vector>

namespace Tessarin::Platform {

/// The value of an environment variable; `fallback` when it is not set.
std::string getEnvironmentVariable(std::string const& name, std::string const& fallback = {});

/// Full path of the loaded library "lib<name>.so" (or "lib<name>.so.<version>"); empty when no
/// such library is mapped into the process.
std::string libraryPath(std::string const& name);
/// Full path of the library behind a loader handle (dlopen's result), from the loader's link map;
/// empty when the loader does not know it or gives no name.
std::string loadedImagePath(void* handle);

struct ProcessResult {
  bool started = false;  ///< the program could be run at all
  int exitCode = -1;     ///< its exit status; -1 when it was killed by a signal or never ran
  std::string output;    ///< everything it wrote to standard output
};

/// Runs `program` with `arguments` directly (no shell, standard input from /dev/null), reads its
/// standard output to the end and waits for it. Its standard error stays the caller's.
ProcessResult runProcess(std::string const& program, std::vector<std::string> const& arguments);

}  // namespace Tessarin::Platform
