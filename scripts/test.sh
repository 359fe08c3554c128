#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
# SANITIZE=1: the same with clang (SANITIZE_CLANG, default 19), AddressSanitizer and UndefinedBehaviorSanitizer
# (leaks checked; only other people's libraries' leaks are suppressed) in build-sanitize/, then a bounded run of
# every fuzz target (FUZZ_SECONDS each, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${SANITIZE:-0}" = 1 ]; then
  BUILD_DIR=${BUILD_DIR:-build-sanitize}
  export ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=2:strict_init_order=1
  # The runtimes of clang 16 and older misread some dynamic TLS blocks (scripts/setup.sh says how) and
  # LeakSanitizer's tracer crashes on them: with those, dynamic TLS goes untracked and unscanned.
  if [ "${SANITIZE_CLANG:-19}" -lt 17 ]; then
    ASAN_OPTIONS+=:intercept_tls_get_addr=0
  fi
  export LSAN_OPTIONS=suppressions=$PWD/tools/sanitizers/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  BUILD_DIR=${BUILD_DIR:-build}
fi
JOBS=${JOBS:-$(nproc)}
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS")
if [ "${SANITIZE:-0}" = 1 ]; then
  cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzzers
  bash fuzz/run.sh "$BUILD_DIR" "${FUZZ_SECONDS:-30}"
fi
