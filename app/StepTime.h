#pragma once
// One line per step of `tessarin run` and `tessarin pipeline` on stderr, so a user sees where the time and the
// memory go: the step's wall time and the process's peak resident memory so far.
#include <cstdio>
#include <string>

#include <sys/resource.h>

namespace Tessarin::App {

inline void printStepTime(std::string const& what, double ms) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "tessarin: %-52s %10.1f ms  (peak %ld MiB)\n", what.c_str(), ms, usage.ru_maxrss / 1024);
}

}  // namespace Tessarin::App
