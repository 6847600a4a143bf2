#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent and
# quiet when everything is present. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libutf8proc-dev ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium fonts-liberation
  g++-mingw-w64-x86-64-posix wine wine64 zip
  nginx caddy iproute2 curl openssl
  clang libclang-rt-14-dev
)

missing=()
# Node.js may come from outside Debian with its own npm, which Debian's npm
# package conflicts with; take Debian's only when there is none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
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
