#!/bin/sh
# Writes the manual page directory(1), gzipped, with help2man: the version
# and the flag listing come from the program itself, the other sections from
# packaging/directory.h2m. The date is the changelog's (or SOURCE_DATE_EPOCH),
# so the page is the same on every build.
#
# Usage: sh packaging/man-page.sh PROGRAM OUTPUT.gz
#
# help2man reads --version and --help on standard output. The program prints
# its version for `version`, and its flag listing for `COMMAND -h` on standard
# error, followed by a time-stamped log line; so help2man runs this script
# with --as-program, which hands it those texts in the form it reads.
set -eu

if [ "${1:-}" = --as-program ]; then
  program=$2
  case $3 in
    --version)
      version=$("$program" version)
      echo "directory $version"
      ;;
    --help)
      # The listing's own lines, without its heading and the log line, each
      # flag on one line with its description, as help2man reads options.
      listing() {
        "$program" "$1" -h 2>&1 | grep '^ ' | sed '/^  -/{N;s/\n[[:space:]]*/   /;}' || true
      }
      serve=$(listing serve)
      # The player's commands listen on another address by default.
      listen=$(listing player | sed -n 's/^  -listen .*(default \(.*\))$/\1/p')
      if [ -z "$serve" ] || [ -z "$listen" ]; then
        echo "man-page: no flag listing from $program" >&2
        exit 1
      fi
      echo "Options:"
      echo "$serve"
      echo
      echo "For player and service the default of -listen is $listen."
      ;;
    *) exit 2 ;;
  esac
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: man-page.sh PROGRAM OUTPUT.gz" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
output=$2
: "${SOURCE_DATE_EPOCH:=$(dpkg-parsechangelog -l "$here/deb/changelog" -S Timestamp)}"
export SOURCE_DATE_EPOCH
page=$(mktemp)
trap 'rm -f "$page"' EXIT
help2man --no-info --section=1 --include="$here/directory.h2m" \
  --output="$page" "sh '$here/man-page.sh' --as-program '$program'"
# help2man writes what the program printed even when it failed.
grep -q '^\.SH OPTIONS' "$page" || { echo "man-page: no options section" >&2; exit 1; }
gzip -9nc "$page" >"$output"
