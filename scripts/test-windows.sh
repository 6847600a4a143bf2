#!/usr/bin/env bash
# Builds the Windows executables and tests them under Wine: the unit tests
# (ctest in build-windows/), the smoke test of directory.exe against the
# Linux server (tests/windows/smoke.mjs), and the player as a service under
# Wine's service control manager, by hand with sc.exe and through the release
# archive's setup-screen.bat and uninstall-screen.bat
# (tests/windows/service.mjs), and player updates with three players, one of
# them the service (tests/windows/update.mjs). The build trusts a throwaway
# release key made for the tests in build-windows/test-release-key/, never a
# real one. Needs the Linux build in build/ (or $BUILD_DIR) for the server.
# Wine's messages go to stderr; the exit status is the tests'.
#
# Usage: bash scripts/test-windows.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
win_dir=${BUILD_WINDOWS_DIR:-build-windows}
keys="$win_dir/test-release-key"
[ -f "$keys/release-public.pem" ] || bash scripts/release-key.sh "$keys" >/dev/null
export DIRECTORY_RELEASE_KEY="$(pwd)/$keys/release-public.pem"
bash scripts/build-windows.sh --target directory unit_tests
[ "${1:-}" != --build-only ] || exit 0

export WINEPREFIX="$(pwd)/$win_dir/wine" WINEDEBUG=-all
archive=$(mktemp -d)
# Ends this prefix's Wine processes, whatever the outcome.
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$archive"' EXIT
# One wineserver for the whole run, started afresh: when it exits, the next
# start of Wine starts the auto-start services anew, as a boot does. The
# prefix's first start takes a while; do it once, outside the limits.
wineserver -k >/dev/null 2>&1 || true
mkdir -p "$WINEPREFIX"  # wineserver starts in it; Wine fills it at its first start
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true

ctest --test-dir "$win_dir" --output-on-failure
node tests/windows/smoke.mjs "$build_dir/directory" "$win_dir/directory.exe"

# The release archive, unpacked as on the screen PC.
zip=$(DIST_DIR="$win_dir/dist" bash scripts/package-windows.sh | sed -n 's/^package-windows: //p')
unzip -q "$zip" -d "$archive"
node tests/windows/service.mjs "$build_dir/directory" "$archive"
node tests/windows/update.mjs "$build_dir/directory" "$win_dir/directory.exe" "$keys"
