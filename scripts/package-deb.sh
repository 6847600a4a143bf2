#!/usr/bin/env bash
# Builds the Debian package with CPack into build-deb/ (or $BUILD_DIR): a
# Release build of the executable alone, without tests and benchmarks. Prints
# the path of the .deb on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-deb}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDIRECTORY_TESTS=OFF -DDIRECTORY_BENCH=OFF -DDIRECTORY_FUZZ=OFF >/dev/null
cmake --build "$build_dir" --target directory -j "${JOBS:-2}"
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build_dir"/directory_*.deb | head -n 1)
realpath "$deb"
