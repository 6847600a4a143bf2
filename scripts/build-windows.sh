#!/usr/bin/env bash
# Cross-compiles directory.exe (and the Windows unit tests) for 64-bit
# Windows with mingw-w64 into build-windows/ (or the folder in
# $BUILD_WINDOWS_DIR). Further arguments go to CMake's build step, e.g.
# --target directory. A compiler warning fails the build. The player trusts
# the release key whose public half $DIRECTORY_RELEASE_KEY names, and none
# when it is unset: given on every run, so that a key never stays behind in
# the build folder's cache for a later build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_WINDOWS_DIR:-build-windows}
# The toolchain is read at the first configure only; given again, CMake warns
# that it went unused.
toolchain=()
[ -f "$build_dir/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
cmake -S . -B "$build_dir" -G Ninja "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DDIRECTORY_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DDIRECTORY_RELEASE_KEY="${DIRECTORY_RELEASE_KEY:-}" >/dev/null
cmake --build "$build_dir" -j "${BUILD_JOBS:-2}" "$@"
