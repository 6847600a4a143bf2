#!/usr/bin/env bash
# Builds the Debian package with CPack into build-deb/ (or $BUILD_DIR): a
# Release build of the executable and its manual page (help2man), without
# tests and benchmarks, with Debian's hardening flags (stack protector,
# fortified functions, read-only relocations bound at start), stripped.
# Prints the path of the .deb on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-deb}
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# Without -g: the package ships the program stripped.
cxxflags=$(flags CPPFLAGS; flags CXXFLAGS)
cxxflags=$(echo $cxxflags | sed 's/\(^\| \)-g\( \|$\)/ /')
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDIRECTORY_TESTS=OFF -DDIRECTORY_BENCH=OFF -DDIRECTORY_FUZZ=OFF -DDIRECTORY_MANPAGE=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build_dir" --target directory manpage -j "${JOBS:-2}"
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build_dir"/directory_*.deb | head -n 1)
realpath "$deb"
