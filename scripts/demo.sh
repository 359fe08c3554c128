#!/usr/bin/env bash
# Sets up the machine, builds the host and the plug-ins and runs the main job: `tessarin demo`, a simulated
# cone-beam scan of a Shepp-Logan phantom reconstructed with FDK. Extra arguments go to the demo
# (e.g. --size 64 --frames 90 --detector 128 --output DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-demo-output}
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tessarin
"$BUILD_DIR/bin/tessarin" plugins
"$BUILD_DIR/bin/tessarin" algorithms
"$BUILD_DIR/bin/tessarin" demo --output "$OUT_DIR" "$@"
echo "Results in $(cd "$OUT_DIR" && pwd)"
