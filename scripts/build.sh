#!/usr/bin/env bash
# Configures and builds into build/ (or the folder in $BUILD_DIR), passing any
# arguments on to CMake's configure step, e.g. -DDIRECTORY_SANITIZE=ON. A
# compiler warning fails the build (CI builds through here).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
cmake --build "$build_dir"
