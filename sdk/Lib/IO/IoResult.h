#pragma once
// Outcome of a file operation: success, or a message naming the file and what is wrong.
#include <string>
#include <utility>

namespace Tessarin::IO {

struct IoResult {
  bool ok = true;
  /// "<file>: <what is wrong>" on failure, empty on success.
  std::string message;

  explicit operator bool() const { return ok; }
  static IoResult success() { return {}; }
  static IoResult failure(std::string const& path, std::string const& what) { return {false, path + ": " + what}; }
};

}  // namespace Tessarin::IO
