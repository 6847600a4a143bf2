#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ (or
# $BUILD_DIR) and runs each one, starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch folder, so the committed
# seeds never change. Any crash, leak or sanitizer report fails the script.
#
# Usage: bash scripts/fuzz.sh             a short run: SECONDS_PER_TARGET (7) each
#        FUZZ_RUNS=10000000 bash scripts/fuzz.sh   a fixed number of runs each
#        bash scripts/fuzz.sh time_fuzz ...         only the targets named
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-fuzz}
# -O1 with line tables (-g1): a third less to compile than -O2 -g, and the
# reports still name file and line.
CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build_dir" -G Ninja -DDIRECTORY_FUZZ=ON \
  -DDIRECTORY_TESTS=OFF -DDIRECTORY_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build_dir" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS")
else
  limit=(-max_total_time="${SECONDS_PER_TARGET:-7}")
fi
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  seeds=fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=
  echo "fuzz: $t"
  # -print_final_stats shows the number of runs; the last lines are enough.
  if ! "$build_dir/$t" "${limit[@]}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$scratch/$t-" "$scratch/$t" ${seeds:+"$seeds"} >"$scratch/$t.log" 2>&1; then
    tail -n 60 "$scratch/$t.log"
    for a in "$scratch/$t"-*; do [ -e "$a" ] && { echo "input: $a"; od -c "$a" | head -20; }; done
    echo "fuzz: $t FAILED" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$scratch/$t.log" | sed "s/^/  /"
done
echo "fuzz: all targets passed"
