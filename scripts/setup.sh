#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, then configures the build.
# Idempotent: packages already present are not reinstalled; an existing build folder is reused.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  qtbase5-dev libeigen3-dev libboost-regex-dev libfmt-dev libsuitesparse-dev
  libopencv-calib3d-dev libopencv-core-dev libopencv-imgproc-dev libdcmtk-dev zlib1g-dev
  libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libepoxy-dev
  libpugixml-dev python3-dev python3-numpy python3-venv
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev libsodium-dev libxrl-dev
  teem-apps
  xvfb
  libnlopt-dev
)
# The sanitizer mode (SANITIZE=1) builds with clang, its sanitizer and libFuzzer runtimes and OpenMP.
if [ "${SANITIZE:-0}" = 1 ]; then
  PACKAGES+=(clang libclang-rt-14-dev libomp-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# CI's GCC build makes every warning an error; a developer's build only shows them. (The clang sanitizer build
# still warns about a typeid operand in Lib/DataComponent.h: it stays a warning there.)
CONFIGURE=()
if { [ "${TESSARIN_WERROR:-0}" = 1 ] || [ "${CI:-}" = true ]; } && [ "${SANITIZE:-0}" != 1 ]; then
  CONFIGURE+=(-DTESSARIN_WERROR=ON)
fi

if [ "${SANITIZE:-0}" = 1 ]; then
  BUILD_DIR=${BUILD_DIR:-build-sanitize}
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTESSARIN_SANITIZE=ON -DTESSARIN_FUZZ=ON
  fi
else
  BUILD_DIR=${BUILD_DIR:-build}
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} "${CONFIGURE[@]}"
  fi
fi
# An existing build folder takes the setting too.
if [ ${#CONFIGURE[@]} -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "${CONFIGURE[@]}" >/dev/null
fi
