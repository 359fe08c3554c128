#!/usr/bin/env bash
# Sets up the machine, builds the host and the plug-ins and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tessarin
"$BUILD_DIR/bin/tessarin" plugins
"$BUILD_DIR/bin/tessarin" algorithms
