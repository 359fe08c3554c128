#pragma once
// One line per step of `tessarin run` and `tessarin pipeline` on stderr, so a user sees where the time goes.
#include <cstdio>
#include <string>

namespace Tessarin::App {

inline void printStepTime(std::string const& what, double ms) {
  std::fprintf(stderr, "tessarin: %-52s %10.1f ms\n", what.c_str(), ms);
}

}  // namespace Tessarin::App
