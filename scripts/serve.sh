#!/usr/bin/env bash
# Installs what building and running the server needs, builds the executable
# alone, and starts the central server on its loopback default
# (http://127.0.0.1:9870) with its data in ./data. Further arguments go to
# `directory serve`, e.g. -listen 127.0.0.1:9900.
#
# The build goes to build-serve/, configured without the tests and benchmarks
# (and so without their packages); where scripts/build.sh has already
# configured build/, the executable is built there instead, one target away.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh serve
if [ -f build/CMakeCache.txt ]; then
  build_dir=build
else
  build_dir=build-serve
  cmake -S . -B "$build_dir" -G Ninja -DDIRECTORY_TESTS=OFF -DDIRECTORY_BENCH=OFF >/dev/null
fi
cmake --build "$build_dir" --target directory
exec "./$build_dir/directory" serve -data ./data "$@"
