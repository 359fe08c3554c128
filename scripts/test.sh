#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
# SANITIZE=1: the same with clang, AddressSanitizer and UndefinedBehaviorSanitizer (leaks checked; only the
# GL driver's own leaks are suppressed) in build-sanitize/, then a bounded run of every fuzz target
# (FUZZ_SECONDS each, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${SANITIZE:-0}" = 1 ]; then
  BUILD_DIR=${BUILD_DIR:-build-sanitize}
  export ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=2:strict_init_order=1
  export LSAN_OPTIONS=suppressions=$PWD/tools/sanitizers/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  BUILD_DIR=${BUILD_DIR:-build}
fi
JOBS=${JOBS:-$(nproc)}
cmake --build "$BUILD_DIR" -j "$JOBS"
if [ "${SANITIZE:-0}" = 1 ]; then
  # LeakSanitizer's own stop-the-world tracer now and then crashes at a process's exit ("Tracer caught signal
  # 11"), a fault of the runtime, not a leak, and under load twice in a row: programs that failed so run again,
  # up to three times. Any other failure stands.
  log="$BUILD_DIR/ctest-sanitize.log"
  if ! (cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$log"; then
    for attempt in 1 2 3; do
      grep -q "Tracer caught signal" "$log" || exit 1
      echo "LeakSanitizer's tracer crashed: the failed programs run again ($attempt of 3)"
      if (cd "$BUILD_DIR" && ctest --rerun-failed --output-on-failure -j "$JOBS") 2>&1 | tee "$log"; then
        break
      fi
      [ "$attempt" = 3 ] && exit 1
    done
  fi
else
  (cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS")
fi
if [ "${SANITIZE:-0}" = 1 ]; then
  cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzzers
  bash fuzz/run.sh "$BUILD_DIR" "${FUZZ_SECONDS:-30}"
fi
