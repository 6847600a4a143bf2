#!/usr/bin/env bash
# Resource figures for the screen player: its resident memory and its idle
# CPU, against the targets of a small always-on PC.
#
# Builds the executable and player_sync_tool if needed (in $BUILD_DIR,
# default build/), starts `directory serve` on a free loopback port, sets up
# the owner, registers and pairs a screen, then:
#   1. starts `directory player` on another loopback port and reads its
#      resident set (VmRSS) once it holds the published directory;
#   2. sends $SCREEN_REQUESTS (default 10000) GET /api/screen requests over
#      one keep-alive connection, twice, reading VmRSS after each round, and
#      then $WRK_DURATION (default 10s) of wrk with 16 connections;
#   3. measures the player's CPU time while it waits between syncs, from
#      utime + stime in /proc/<pid>/stat over $IDLE_SECONDS (default 10);
#   4. runs player_sync_tool, the same sync code without the waits, for
#      $SYNCS (default 3000) syncs against the server while the owner keeps
#      publishing, so that many syncs carry a new snapshot; it reports its
#      VmRSS as it goes.
# Prints the figures, then each against its target: under 20 MB resident and
# not growing (the second round of screen requests and the later part of the
# sync run add less than 1 MB), and idle CPU effectively zero (under 0.1% of
# one core).
# Traffic goes to 127.0.0.1 only. Every loop is bounded in time and count;
# the server, the player and the publish loop are stopped on every way out.
#
# Usage: bash bench/player_resources.sh   (BUILD_DIR, SCREEN_REQUESTS, SYNCS,
#                                          IDLE_SECONDS, WRK_DURATION may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
screen_requests=${SCREEN_REQUESTS:-10000}
syncs=${SYNCS:-3000}
idle_seconds=${IDLE_SECONDS:-10}
wrk_duration=${WRK_DURATION:-10s}
password="resources-password-$RANDOM$RANDOM"

# --- tools -----------------------------------------------------------------
bash scripts/install-deps.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  echo "player_resources: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target directory player_sync_tool

# --- cleanup ---------------------------------------------------------------
work=$(mktemp -d /tmp/player-resources.XXXXXX)
server_pid=""
player_pid=""
publish_pid=""
cleanup() {
  local pid
  for pid in "$publish_pid" "$player_pid" "$server_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "player_resources: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# A port nobody listens on, from $1 upwards.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
    [ "$port" -lt $(($1 + 100)) ] || fail "no free port near $1"
  done
  echo "$port"
}

# Waits up to 10 s until curl gets a 2xx from $1.
wait_ok() {
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- server, owner, screen -------------------------------------------------
server_port=$(free_port 19880)
base="http://127.0.0.1:$server_port"
"$build_dir/directory" serve -data "$work/server" -listen "127.0.0.1:$server_port" \
  -public-url "$base" 2>"$work/server.log" &
server_pid=$!
wait_ok "$base/healthz" || fail "the server did not start"

key=$(cat "$work/server/setup-key.txt")
cookie=$(curl -sS -D - -o /dev/null -X POST "$base/api/setup" \
  -H 'Content-Type: application/json' \
  --data "{\"key\":\"$key\",\"username\":\"owner\",\"password\":\"$password\"}" |
  tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: directory_session=\([0-9a-f]*\);.*/\1/p')
[ -n "$cookie" ] || fail "owner setup failed"
csrf=$(curl -fsS "$base/api/session" -H "Cookie: directory_session=$cookie" |
  sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')
[ -n "$csrf" ] || fail "no CSRF token"
owner=(-H "Cookie: directory_session=$cookie" -H "X-CSRF-Token: $csrf"
  -H 'Content-Type: application/json')

state=$(curl -fsS "$base/api/state" "${owner[@]}")
building=$(grep -o '"id":"[0-9a-f]*"' <<<"$state" | head -n 1 | cut -d'"' -f4)
draft_version=$(grep -o '"draftVersion":[0-9]*' <<<"$state" | head -n 1 | cut -d: -f2)
[ -n "$building" ] && [ -n "$draft_version" ] || fail "no building in the state"
publish() {
  curl -fsS -o /dev/null -X POST "$base/api/buildings/$building/publish" "${owner[@]}" \
    --data "{\"version\":$draft_version}"
}

code=$(curl -fsS -X POST "$base/api/devices" "${owner[@]}" \
  --data "{\"buildingId\":\"$building\",\"name\":\"Bench screen\"}" |
  sed -n 's/.*"code":"\([0-9A-F]*\)".*/\1/p')
[ -n "$code" ] || fail "screen registration failed"
echo "$code" | "$build_dir/directory" pair -data "$work/player" -server "$base" >/dev/null \
  2>"$work/pair.log" || fail "pairing failed"
mkdir -m 0700 "$work/tool-player"
cp "$work/player/player.json" "$work/tool-player/"

# --- the player ------------------------------------------------------------
player_port=$(free_port 18765)
local_base="http://127.0.0.1:$player_port"
"$build_dir/directory" player -data "$work/player" -listen "127.0.0.1:$player_port" \
  2>"$work/player.log" &
player_pid=$!
wait_ok "$local_base/healthz" || fail "the player did not start"
for _ in $(seq 100); do
  grep -q '"cached":true' <(curl -fsS "$local_base/healthz") && break
  sleep 0.1
done
grep -q '"cached":true' <(curl -fsS "$local_base/healthz") || fail "the player holds nothing"
rss_start=$(rss_kb "$player_pid")
screen_bytes=$(curl -fsS "$local_base/api/screen" | wc -c)

# --- /api/screen -----------------------------------------------------------
config="$work/screen.curl"
for _ in $(seq "$screen_requests"); do
  printf 'url = "%s/api/screen"\noutput = "/dev/null"\n' "$local_base"
done >"$config"
screen_round() {
  local start end
  start=$(date +%s.%N)
  curl -fsS --config "$config" || fail "a screen request failed"
  end=$(date +%s.%N)
  awk -v n="$screen_requests" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", n / (e - s) }'
}
rate1=$(screen_round)
rss_screen1=$(rss_kb "$player_pid")
rate2=$(screen_round)
rss_screen2=$(rss_kb "$player_pid")
wrk_line=$(wrk -t2 -c16 -d"$wrk_duration" --timeout 10s -s bench/wrk/report.lua \
  "$local_base/api/screen" | grep '^RESULT ') || fail "wrk failed"
rss_wrk=$(rss_kb "$player_pid")

# --- idle CPU --------------------------------------------------------------
# The player now waits out its 300-second interval (its last sync found no
# new snapshot): nothing but the wait is left.
hz=$(getconf CLK_TCK)
ticks0=$(cpu_ticks "$player_pid")
sleep "$idle_seconds"
ticks1=$(cpu_ticks "$player_pid")
idle_ms=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN { printf "%.0f", 1000 * t / hz }')
idle_pct=$(awk -v ms="$idle_ms" -v s="$idle_seconds" 'BEGIN { printf "%.3f", ms / (10 * s) }')
rss_idle=$(rss_kb "$player_pid")
kill -0 "$player_pid" || fail "the player died"

# --- many syncs ------------------------------------------------------------
# The owner publishes every 0.2 s while the tool runs: at most 600 times.
(
  for _ in $(seq 600); do
    publish || true
    sleep 0.2
  done
) &
publish_pid=$!
"$build_dir/player_sync_tool" "$work/tool-player" "$syncs" $((syncs / 6)) \
  >"$work/sync_tool.out" 2>"$work/sync_tool.log" || fail "player_sync_tool failed"
kill -TERM "$publish_pid" 2>/dev/null || true
wait "$publish_pid" 2>/dev/null || true
publish_pid=""

# --- figures ---------------------------------------------------------------
echo
echo "player RSS, holding the published directory:   $(mb "$rss_start") MB"
echo "  after $screen_requests GET /api/screen ($screen_bytes B, $rate1 req/s): $(mb "$rss_screen1") MB"
echo "  after $screen_requests more ($rate2 req/s):            $(mb "$rss_screen2") MB"
echo "  after wrk, 16 connections, $wrk_duration: $(mb "$rss_wrk") MB   ($wrk_line)"
echo "  after ${idle_seconds} s idle:                             $(mb "$rss_idle") MB"
echo "player CPU while idle: ${idle_ms} ms over ${idle_seconds} s (${idle_pct}% of one core)"
echo "sync loop without waits (player_sync_tool):"
sed 's/^/  /' "$work/sync_tool.out"
if [ -s "$work/sync_tool.log" ]; then sed 's/^/  /' "$work/sync_tool.log"; fi

echo
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
peak=$(printf '%s\n' "$rss_start" "$rss_screen1" "$rss_screen2" "$rss_wrk" "$rss_idle" |
  sort -n | tail -n 1)
met=$(awk -v k="$peak" 'BEGIN { print (k < 20480) ? 1 : 0 }')
echo "player RSS peak $(mb "$peak") MB (target < 20 MB): $(verdict "$met")"
growth=$((rss_screen2 - rss_screen1))
met=$(awk -v g="$growth" 'BEGIN { print (g < 1024) ? 1 : 0 }')
echo "RSS growth over the second $screen_requests screen requests: ${growth} kB (target < 1024 kB): $(verdict "$met")"
first_rss=$(sed -n 's/^SYNCS n=[0-9]* rss_kb=\([0-9]*\).*/\1/p' "$work/sync_tool.out" | sed -n 2p)
last_rss=$(sed -n 's/^SYNCS n=[0-9]* rss_kb=\([0-9]*\).*/\1/p' "$work/sync_tool.out" | tail -n 1)
sync_growth=$((last_rss - first_rss))
met=$(awk -v g="$sync_growth" -v l="$last_rss" 'BEGIN { print (g < 1024 && l < 20480) ? 1 : 0 }')
echo "sync tool RSS $(mb "$last_rss") MB, growth after the first third: ${sync_growth} kB (target < 20 MB, < 1024 kB): $(verdict "$met")"
met=$(awk -v p="$idle_pct" 'BEGIN { print (p < 0.1) ? 1 : 0 }')
echo "idle CPU ${idle_pct}% (target < 0.1%): $(verdict "$met")"
if grep -qv 'Listening on\|Saved new published directory' "$work/player.log"; then
  echo "player log:"
  grep -v 'Listening on\|Saved new published directory' "$work/player.log" | tail -n 20
fi
