#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent and
# quiet when everything is present. Run as root on Debian 12.
#
# Usage: bash scripts/install-deps.sh         everything: building, every test, packaging
#        bash scripts/install-deps.sh serve   only what building and running the server
#                                             needs (scripts/serve.sh)
set -euo pipefail

case "${1:-all}" in
  serve) set_name=serve ;;
  all) set_name=all ;;
  *) echo "usage: install-deps.sh [serve|all]" >&2; exit 2 ;;
esac

# The executable alone: compiler, build tools, its libraries, and the trusted
# roots that the weather task's HTTPS requests check against.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev ca-certificates
  libcbor-dev libqrencode-dev
)
if [ "$set_name" = all ]; then
  packages+=(
    libutf8proc-dev libgtest-dev libgmock-dev libbenchmark-dev
    chromium fonts-liberation
    g++-mingw-w64-x86-64-posix wine wine64 zip unzip procps
    nginx caddy iproute2 curl openssl lintian help2man
    python3-aiosmtpd oathtool
    clang libclang-rt-14-dev
  )
fi

missing=()
# Node.js may come from outside Debian with its own npm, which Debian's npm
# package conflicts with; take Debian's only when there is none.
if [ "$set_name" = all ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  packages+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
