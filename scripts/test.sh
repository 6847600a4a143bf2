#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit,
# integration and browser suites; the Windows build's unit tests and smoke
# test under Wine; the Debian package and the reverse-proxy set-up; the unit
# and integration suites once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; the code with locks under ThreadSanitizer; and a
# short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/install-deps.sh
bash scripts/build.sh
# The browser tests' packages, installed again only when the lock changed.
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
   [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund)
fi
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== the Windows build under Wine"
bash scripts/test-windows.sh

echo "== the Debian package and the HTTPS reverse-proxy set-up"
bash scripts/check-deb.sh
bash scripts/check-proxy.sh

echo "== under AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan bash scripts/build.sh -DDIRECTORY_SANITIZE=ON -DDIRECTORY_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^browser_tests$'

echo "== the code with locks under ThreadSanitizer"
BUILD_DIR=build-tsan bash scripts/build.sh -DDIRECTORY_TSAN=ON -DDIRECTORY_BENCH=OFF
locking='Store|Building|Device|Owner|Session|AttemptLimit|PasswordHash|PasswordHasher|SignInStorm|Server|Serve|HttpServer'
locking+='|SyncOnce|SyncLoop|PlayerLocal|PlayerEndToEnd|WeatherLoop|ReadWeather|SteadyTicker'
locking+='|HttpsClient|Logger|BoundedLog|NotifyDispatcher|WindowsService|PlatformService'
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "^($locking)Test\\."

echo "== fuzz targets, a short run each"
bash scripts/fuzz.sh
