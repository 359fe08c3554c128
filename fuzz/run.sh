#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time on its seed corpus (written by fuzz_seeds, grown in
# BUILD/fuzz-corpus). Crashes, leaks, hangs and property violations fail the run; the input that caused one
# is kept in BUILD/fuzz-artifacts.
#   bash fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
# FUZZ_MAX_LEN: the largest input tried, in bytes (default 300 KB, room for real headers with their data).
set -euo pipefail
BUILD=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}
SECONDS_PER_TARGET=${2:-30}
MAX_LEN=${FUZZ_MAX_LEN:-307200}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
corpus="$BUILD/fuzz-corpus"
artifacts="$BUILD/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"
"$BUILD/bin/fuzz_seeds" "$corpus"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_odr_violation=2}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/../tools/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  echo "== $t (${SECONDS_PER_TARGET} s)"
  mkdir -p "$corpus/$t"
  if ! "$BUILD/bin/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 -rss_limit_mb=2560 -max_len="$MAX_LEN" \
       -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$corpus/$t" 2>"$BUILD/$t.log"; then
    failed+=("$t")
    tail -n 60 "$BUILD/$t.log"
  fi
  grep -E "^stat::number_of_executed_units|^Done [0-9]+ runs" "$BUILD/$t.log" | tail -n 2 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
