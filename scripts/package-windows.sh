#!/usr/bin/env bash
# Builds directory.exe and packs the Windows release archive
# directory-windows-<version>.zip into dist/ (or the folder in $DIST_DIR):
# directory.exe, README.txt, and the screen PC's setup-screen.bat and
# uninstall-screen.bat.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(directory VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
build_dir=${BUILD_WINDOWS_DIR:-build-windows}
dist_dir=${DIST_DIR:-dist}
files=(directory.exe README.txt setup-screen.bat uninstall-screen.bat)
bash scripts/build-windows.sh --target directory
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$build_dir/directory.exe" packaging/windows/README.txt packaging/windows/setup-screen.bat \
  packaging/windows/uninstall-screen.bat "$stage/"
x86_64-w64-mingw32-strip "$stage/directory.exe"
mkdir -p "$dist_dir"
archive="$(pwd)/$dist_dir/directory-windows-$version.zip"
rm -f "$archive"
(cd "$stage" && zip -q -X "$archive" "${files[@]}")
echo "package-windows: $dist_dir/directory-windows-$version.zip"
