#!/usr/bin/env bash
# Builds the Windows executables and tests them under Wine: the unit tests
# (ctest in build-windows/) and the smoke test of directory.exe against the
# Linux server (tests/windows/smoke.mjs). Needs the Linux build in build/ (or
# $BUILD_DIR) for the server. Wine's messages go to stderr; the exit status
# is the tests'.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
win_dir=${BUILD_WINDOWS_DIR:-build-windows}
bash scripts/build-windows.sh --target directory unit_tests

export WINEPREFIX="$(pwd)/$win_dir/wine" WINEDEBUG=-all
# Ends this prefix's Wine processes, whatever the outcome.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The prefix's first start takes a while; do it once, outside the limits.
wine cmd /c exit >/dev/null 2>&1 || true

ctest --test-dir "$win_dir" --output-on-failure
node tests/windows/smoke.mjs "$build_dir/directory" "$win_dir/directory.exe"
