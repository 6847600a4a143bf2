#!/usr/bin/env bash
# Makes the README's pictures in docs/ (console.png, console-narrow.png,
# console-import.png, console-reach.png, console-alerts.png, console-second-factor.png,
# display.png):
# builds the server into build/ when it is not up to date, then runs the
# browser tests, whose picture steps write into $DIRECTORY_SCREENSHOTS. An
# ordinary test run leaves docs/ alone.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target directory
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
   [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund)
fi
exe=$(cd "$build_dir" && pwd)/directory
cd tests/browser
DIRECTORY_SCREENSHOTS="$repo/docs" DIRECTORY_EXE="$exe" node --test --test-concurrency=1
