#pragma once
// Problem sizes of the benchmarks: the real ones, or with TESSARIN_BENCH_SMOKE=1 small ones, so that CI runs
// every benchmark once (exit status only; `ctest -L bench`) and none of them stops building or running
// unnoticed. Smoke figures mean nothing.

#include <cstdlib>
#include <cstring>

namespace Tessarin::Bench {

inline bool smoke() {
  char const* v = std::getenv("TESSARIN_BENCH_SMOKE");
  return v && *v && std::strcmp(v, "0") != 0;
}

/// `full`, or `small` in a smoke run.
template <class T>
T size(T full, T small) {
  return smoke() ? small : full;
}

}  // namespace Tessarin::Bench
