#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests, in named stages:
#   quick    build/ and its unit, integration and browser suites
#   windows  the Windows build's unit tests and smoke test under Wine
#   deb      the Debian package
#   proxy    the HTTPS reverse-proxy set-up
#   asan     the unit and integration suites under AddressSanitizer and
#            UndefinedBehaviorSanitizer
#   tsan     the suites labelled `locks` under ThreadSanitizer
#   fuzz     a short run of every fuzz target
# With no stage named it runs them all, in this order (what CI runs). Each
# stage prints its wall time at its end, and the run a table of them. A run
# with both windows and fuzz runs the fuzz targets beside the Windows tests;
# the fuzz stage's time is then what was left to wait for.
#
# Usage: bash scripts/test.sh                  every stage
#        bash scripts/test.sh quick            one stage
#        bash scripts/test.sh windows deb ...  these stages, in this order
#        bash scripts/test.sh --list           the stages
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stages=(quick windows deb proxy asan tsan fuzz)
declare -A about=(
  [quick]="build/ and its unit, integration and browser suites"
  [windows]="the Windows build under Wine"
  [deb]="the Debian package"
  [proxy]="the HTTPS reverse-proxy set-up"
  [asan]="under AddressSanitizer and UndefinedBehaviorSanitizer"
  [tsan]="the code with locks under ThreadSanitizer"
  [fuzz]="fuzz targets, a short run each"
)

# The Linux build in build/; the Windows and proxy stages run its executable
# (and the proxy stage its flood tool). Quick when it is up to date.
linux_build() {
  bash scripts/build.sh
}

stage_quick() {
  linux_build
  # The browser tests' packages, installed again only when the lock changed.
  if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
     [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
    (cd tests/browser && npm ci --no-audit --no-fund)
  fi
  ctest --test-dir build --output-on-failure -j "$jobs"
}

# When a run has both the windows and the fuzz stage, the fuzz targets build
# and run in the background while the Windows tests mostly wait on Wine, and
# the fuzz stage then waits for them and shows their output.
fuzz_beside=0
fuzz_pid=""
fuzz_log=""

stage_windows() {
  linux_build
  bash scripts/test-windows.sh --build-only
  if [ "$fuzz_beside" -eq 1 ]; then
    fuzz_log=$(mktemp)
    # A process group of its own, so that a failed run can end all of it.
    setsid bash scripts/fuzz.sh >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
  fi
  bash scripts/test-windows.sh
}

stage_deb() {
  bash scripts/check-deb.sh
}

stage_proxy() {
  linux_build
  bash scripts/check-proxy.sh
}

# The sanitizer builds: -O1 with line tables only (-g1) compiles a third
# faster than -O2 -g, and the reports still name file and line.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
stage_asan() {
  BUILD_DIR=build-asan bash scripts/build.sh -DDIRECTORY_SANITIZE=ON -DDIRECTORY_BENCH=OFF \
    "${sanitizer_flags[@]}"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE '^(browser|compile|node)$'
}

stage_tsan() {
  # Only the files of the suites labelled `locks` (tests/CMakeLists.txt).
  BUILD_DIR=build-tsan bash scripts/build.sh -DDIRECTORY_TSAN=ON -DDIRECTORY_BENCH=OFF \
    -DDIRECTORY_TESTS_LABELLED=locks "${sanitizer_flags[@]}"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L '^locks$' -LE '^node$'
}

stage_fuzz() {
  if [ -z "$fuzz_pid" ]; then
    bash scripts/fuzz.sh
    return
  fi
  local status=0
  wait "$fuzz_pid" || status=$?
  fuzz_pid=""
  cat "$fuzz_log"
  rm -f "$fuzz_log"
  return "$status"
}

usage() {
  echo "usage: scripts/test.sh [--list | STAGE...]; stages: ${stages[*]}" >&2
  exit 2
}

# "1 min 05 s" or "42 s".
duration() {
  local s=$1
  if [ "$s" -ge 60 ]; then
    printf '%d min %02d s' $((s / 60)) $((s % 60))
  else
    printf '%d s' "$s"
  fi
}

selected=()
for arg in "$@"; do
  case "$arg" in
    --list)
      for s in "${stages[@]}"; do printf '%-8s %s\n' "$s" "${about[$s]}"; done
      exit 0
      ;;
    -h | --help) usage ;;
    *)
      [ -n "${about[$arg]+set}" ] || { echo "test.sh: no stage \"$arg\"" >&2; usage; }
      selected+=("$arg")
      ;;
  esac
done
[ ${#selected[@]} -gt 0 ] || selected=("${stages[@]}")

done_names=()
done_times=()
current=""
current_start=0
run_start=$SECONDS

# The table of stage times, also when a stage fails and ends the run.
summary() {
  local status=$?
  [ -z "$fuzz_pid" ] || kill -- -"$fuzz_pid" 2>/dev/null || true
  if [ -n "$current" ]; then
    done_names+=("$current (failed)")
    done_times+=($((SECONDS - current_start)))
  fi
  [ ${#done_names[@]} -gt 0 ] || return "$status"
  echo
  echo "== stage times"
  local i
  for i in "${!done_names[@]}"; do
    printf '  %-18s %s\n' "${done_names[$i]}" "$(duration "${done_times[$i]}")"
  done
  printf '  %-18s %s\n' "total" "$(duration $((SECONDS - run_start)))"
  return "$status"
}
trap summary EXIT

# The fuzz stage goes beside the Windows stage when it comes after it.
seen_windows=0
for stage in "${selected[@]}"; do
  [ "$stage" = windows ] && seen_windows=1
  [ "$stage" = fuzz ] && [ "$seen_windows" -eq 1 ] && fuzz_beside=1
done

bash scripts/install-deps.sh
for stage in "${selected[@]}"; do
  echo "== $stage: ${about[$stage]}"
  current=$stage
  current_start=$SECONDS
  "stage_$stage"
  elapsed=$((SECONDS - current_start))
  current=""
  done_names+=("$stage")
  done_times+=("$elapsed")
  echo "== $stage: done in $(duration "$elapsed")"
done
