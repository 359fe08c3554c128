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
# The sanitizer mode (SANITIZE=1) builds with clang, its sanitizer and libFuzzer runtimes and its OpenMP, by
# default clang 19 rather than Debian's clang 14 (SANITIZE_CLANG=16 or 14 takes another). Up to LLVM 16 the
# runtime's __tls_get_addr hook reads a dynamic TLS block that malloc happened to place 16 bytes into a page
# as one of glibc 2.18's, takes the allocator's chunk header in front of it for the block's bounds, and
# LeakSanitizer's tracer then crashes at exit scanning that range ("Tracer caught signal 11"). The GL
# driver's threads and the interpreter's modules make such blocks in every program that renders or runs Python.
SANITIZE_CLANG=${SANITIZE_CLANG:-19}
if [ "${SANITIZE:-0}" = 1 ]; then
  # llvm-N brings the llvm-symbolizer-N that runtime looks for: without it reports and leak stacks stay raw
  # addresses. Debian's libomp packages of two versions replace each other: another SANITIZE_CLANG swaps the
  # OpenMP runtime, and programs built with the one before no longer start.
  PACKAGES+=("clang-$SANITIZE_CLANG" "libclang-rt-$SANITIZE_CLANG-dev" "libomp-$SANITIZE_CLANG-dev"
             "llvm-$SANITIZE_CLANG")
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
  # A folder configured with another compiler (an older clang) is configured anew: CMake keeps the first one.
  cxx=$(command -v "clang++-$SANITIZE_CLANG")
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$cxx" "$BUILD_DIR/CMakeCache.txt"; then
    echo "$BUILD_DIR was configured with another compiler: configuring it for clang++-$SANITIZE_CLANG"
    rm -rf "$BUILD_DIR/CMakeCache.txt" "$BUILD_DIR/CMakeFiles" "$BUILD_DIR/build.ninja"
  fi
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    CC="clang-$SANITIZE_CLANG" CXX="$cxx" cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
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
