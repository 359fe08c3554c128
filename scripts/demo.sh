#!/usr/bin/env bash
# Sets up the machine, builds the host and the plug-ins and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
OUT_DIR=${OUT_DIR:-demo-output}
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tessarin
"$BUILD_DIR/bin/tessarin" plugins
"$BUILD_DIR/bin/tessarin" algorithms

# A 64^3 Shepp-Logan head phantom (16-bit, 51.2 mm field) written as NRRD.
mkdir -p "$OUT_DIR"
CONFIG=$(mktemp "$OUT_DIR/.phantom-XXXXXX.xml")
trap 'rm -f "$CONFIG"' EXIT
cat >"$CONFIG" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<properties name="SheppLogan">
  <param name="dim" value="64" />
  <param name="type" value="5123" />
</properties>
XML
echo "Shepp-Logan phantom:"
"$BUILD_DIR/bin/tessarin" run CT.SheppLogan --config "$CONFIG" --output "$OUT_DIR"
echo "Phantom written to $(cd "$OUT_DIR" && pwd)/SheppLogan.nrrd"
