#!/usr/bin/env bash
# Sets up the machine, builds the host and the plug-ins and runs the main job: `tessarin demo`, a simulated
# cone-beam scan of a Shepp-Logan phantom reconstructed with FDK. Extra arguments go to the demo
# (e.g. --size 64 --frames 90 --detector 128 --output DIR). The output folder (--output, else $OUT_DIR, else
# demo-output) is taken relative to the folder the script is called from.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
out=${OUT_DIR:-demo-output}
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --output) if [ $# -ge 2 ]; then out=$2; shift 2; else args+=("$1"); shift; fi ;;
    --output=*) out=${1#--output=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
case "$out" in
  /*) ;;
  *) out="$caller/$out" ;;
esac
cmake --build "$BUILD_DIR" -j "$JOBS" --target tessarin
"$BUILD_DIR/bin/tessarin" plugins
"$BUILD_DIR/bin/tessarin" algorithms
"$BUILD_DIR/bin/tessarin" demo --output "$out" "${args[@]}"
echo "Results in $(cd "$out" && pwd)"
