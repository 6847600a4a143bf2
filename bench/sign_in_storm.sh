#!/usr/bin/env bash
# Sign-in storm figures for `directory serve` at the largest state the limits
# allow: what a burst of password hashing costs everyone else, and how soon
# the server stops in the middle of one.
#
#  1. One sign-in alone, to time a single hash.
#  2. 100 wrong-password sign-ins at once over 10 client addresses (10 each,
#     within the attempt limit of 15; X-Forwarded-For from loopback, as a
#     proxy sends it) while two wrk runs measure GET /healthz and a sync
#     without snapshot at 50 connections each. Targets: p99 of both under
#     50 ms, and the storm's rate at least one hash per slot at a time.
#  3. Another 100 at once, then SIGTERM: the time until the process has ended
#     (target: within the 5-second grace period), its exit status (target 0)
#     and whether state.json is unchanged.
#
# Builds the executable and gen_state_tool if needed (in $BUILD_DIR, default
# build/). Traffic goes to 127.0.0.1 only; every wait is bounded, and the
# server and the sign-ins are stopped on every way out.
#
# Usage: bash bench/sign_in_storm.sh            (BUILD_DIR, DURATION may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-10s}
connections=50
storm=100
addresses=10
password="storm-test-password-$RANDOM$RANDOM"

command -v wrk >/dev/null && command -v curl >/dev/null || {
  echo "sign_in_storm: needs wrk and curl (apt-get install wrk curl)" >&2
  exit 1
}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target directory gen_state_tool >/dev/null

work=$(mktemp -d /tmp/sign-in-storm.XXXXXX)
server_pid=""
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build_dir/gen_state_tool" "$work/data" "$work" "$password" >/dev/null

port=19870
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  port=$((port + 1))
  [ $port -lt 19970 ] || { echo "sign_in_storm: no free port" >&2; exit 1; }
done
base="http://127.0.0.1:$port"

start_server() {
  "$build_dir/directory" serve -data "$work/data" -listen "127.0.0.1:$port" \
    2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "$base/healthz" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/server.log" >&2
  exit 1
}

# Sends $storm wrong-password sign-ins at once from addresses 10.<net>.0.1-10,
# from one curl process so that they all start together; writes each reply's
# status and its time in seconds to $1.
storm() {  # file net
  local file=$1 net=$2 i config=$work/storm.$2.curl
  : >"$config"
  for i in $(seq 0 $((storm - 1))); do
    [ "$i" -eq 0 ] || echo 'next' >>"$config"
    printf '%s\n' \
      "url = \"$base/api/login\"" \
      'header = "Content-Type: application/json"' \
      "header = \"X-Forwarded-For: 10.$net.0.$((i % addresses + 1))\"" \
      'data = "{\"username\":\"owner\",\"password\":\"not the password\"}"' \
      'output = "/dev/null"' \
      'write-out = "%{http_code} %{time_total}\n"' \
      'max-time = 120' >>"$config"
  done
  curl -s --parallel --parallel-immediate --parallel-max "$storm" -K "$config" >"$file" 2>/dev/null || true
}

start_server
slots=$(( $(nproc) / 2 )); [ "$slots" -ge 1 ] || slots=1
echo "machine: $(nproc) cores, $slots hash slot(s); wrk: $connections connections per run, $duration"

# --- 1. one hash alone -------------------------------------------------------
t0=$(date +%s.%N)
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/login" \
  -H 'Content-Type: application/json' -H 'X-Forwarded-For: 10.0.0.1' \
  --data '{"username":"owner","password":"not the password"}')
t1=$(date +%s.%N)
[ "$code" = 401 ] || { echo "sign_in_storm: a wrong sign-in answered $code" >&2; exit 1; }
one=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
echo "one sign-in alone: ${one} s"

# --- 2. the storm under load ------------------------------------------------
export WRK_SCRIPTS="$root/bench/wrk" LOAD_DIR="$work" SYNC_REVISION=current GET_PATH=/healthz
field() { sed -n "s/^RESULT.* $2=\([0-9.]*\).*/\1/p" "$1"; }
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
# Runs wrk against /healthz and the sync at once; prints both and leaves the
# p99s in p99_healthz and p99_sync.
measure() {  # label
  local run p99 rps non2xx
  wrk -t1 -c"$connections" -d"$duration" --timeout 10s -s "$WRK_SCRIPTS/get.lua" "$base" \
    >"$work/wrk.healthz" &
  local h=$!
  wrk -t1 -c"$connections" -d"$duration" --timeout 10s -s "$WRK_SCRIPTS/sync.lua" "$base" \
    >"$work/wrk.sync" &
  local s=$!
  wait "$h" "$s"
  for run in healthz sync; do
    p99=$(field "$work/wrk.$run" p99_ms)
    rps=$(field "$work/wrk.$run" rps)
    non2xx=$(field "$work/wrk.$run" non2xx)
    printf '%-8s %-18s %9s req/s, p99 %7s ms, %s non-2xx\n' "$run" "$1:" "$rps" "$p99" "$non2xx"
    printf -v "p99_$run" '%s' "$p99"
  done
}

measure "without a storm"
storm "$work/storm1" 1 &
storm_pid=$!
sleep 0.5  # every slot is hashing before timing starts
measure "during the storm"
wait "$storm_pid"
answered=$(awk '$1 == 401' "$work/storm1" | wc -l)
storm_secs=$(sort -k2 -n "$work/storm1" | tail -n 1 | awk '{ printf "%.2f", $2 }')
rate=$(awk -v n="$answered" -v s="$storm_secs" 'BEGIN { printf "%.2f", n / s }')
floor=$(awk -v k="$slots" -v t="$one" 'BEGIN { printf "%.2f", k / t }')
echo "storm: $answered of $storm answered 401 in ${storm_secs} s, ${rate} hashes/s" \
  "(other replies: $(awk '$1 != 401 { print $1 }' "$work/storm1" | sort | uniq -c | tr -s ' ' | tr '\n' ';'))"
met=$(awk -v a="$p99_healthz" -v b="$p99_sync" 'BEGIN { print (a < 50 && b < 50) ? 1 : 0 }')
echo "p99 during the storm: healthz $p99_healthz ms, sync $p99_sync ms (target < 50 ms): $(verdict "$met")"
met=$(awk -v r="$rate" -v f="$floor" 'BEGIN { print (r >= f) ? 1 : 0 }')
echo "storm rate ${rate}/s against one hash per slot at a time ${floor}/s: $(verdict "$met")"

# --- 3. the stop in the middle of a storm -----------------------------------
before=$(sha256sum "$work/data/state.json" | cut -d' ' -f1)
storm "$work/storm2" 2 &
storm_pid=$!
sleep 1
t0=$(date +%s.%N)
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
t1=$(date +%s.%N)
server_pid=""
wait "$storm_pid"
after=$(sha256sum "$work/data/state.json" | cut -d' ' -f1)
stop_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
met=$(awk -v s="$stop_secs" -v x="$status" 'BEGIN { print (s < 5 && x == 0) ? 1 : 0 }')
echo "stop during a storm: ended ${stop_secs} s after SIGTERM with status $status" \
  "(target < 5 s, status 0): $(verdict "$met")"
echo "  the storm's replies: $(awk '{ print $1 }' "$work/storm2" | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
if [ "$before" = "$after" ]; then echo "  state.json unchanged"; else echo "  state.json CHANGED"; fi
