#!/usr/bin/env bash
# HTTP load figures for `directory serve` at the largest state the limits
# allow (20 published buildings with full histories, 200 paired screens).
#
# Builds the executable and gen_state_tool if needed (in $BUILD_DIR, default
# build/), generates the state in a temporary directory, starts the server on
# a free loopback port and runs wrk against it: 200 keep-alive connections,
# 2 threads, $DURATION per scenario (default 10s). Prints requests/s and the
# 99th-percentile latency of each scenario, then the figures against their
# targets:
#   - sync without a snapshot reaches at least 80% of the /healthz rate;
#   - /healthz p99 stays under 50 ms while eight sign-ins hash their password.
# Traffic goes to 127.0.0.1 only. Every loop is bounded in time and count, and
# the server and the sign-in loops are stopped on every way out.
#
# Usage: bash bench/server_load.sh            (BUILD_DIR, DURATION may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-10s}
connections=200
threads=2
signins=8
password="load-test-password-$RANDOM$RANDOM"

# --- tools -----------------------------------------------------------------
bash scripts/install-deps.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  echo "server_load: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target directory gen_state_tool

# --- cleanup ---------------------------------------------------------------
work=$(mktemp -d /tmp/server-load.XXXXXX)
server_pid=""
login_pids=()
cleanup() {
  local pid
  for pid in "${login_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${login_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- state and server ------------------------------------------------------
"$build_dir/gen_state_tool" "$work/data" "$work" "$password"

# A port nobody listens on.
port=19870
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  port=$((port + 1))
  [ $port -lt 19970 ] || { echo "server_load: no free port" >&2; exit 1; }
done
base="http://127.0.0.1:$port"

"$build_dir/directory" serve -data "$work/data" -listen "127.0.0.1:$port" \
  2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$base/healthz" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
curl -fsS -o /dev/null "$base/healthz" || { cat "$work/server.log" >&2; exit 1; }

# Signs in once as the owner; the cookie serves the state scenario.
cookie=$(curl -sS -D - -o /dev/null -X POST "$base/api/login" \
  -H 'Content-Type: application/json' \
  --data "{\"username\":\"owner\",\"password\":\"$password\"}" |
  tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: directory_session=\([0-9a-f]*\);.*/\1/p')
[ -n "$cookie" ] || { echo "server_load: sign-in failed" >&2; exit 1; }

# Checks that a scenario's request does what it is meant to before it is timed.
token=$(head -n 1 "$work/tokens.txt")
revision=$(head -n 1 "$work/revisions.txt")
sync_once() {
  curl -fsS -X POST "$base/api/player/sync" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" \
    --data "{\"revision\":$1,\"renderedRevision\":$1,\"version\":\"0.1.0\",\"platform\":\"windows\"}"
}
current_reply=$(sync_once "$revision")
full_reply=$(sync_once 0)
state_reply=$(curl -fsS "$base/api/state" -H "Cookie: directory_session=$cookie")
case $current_reply in *'"snapshot"'*) echo "server_load: current sync carried a snapshot" >&2; exit 1;; esac
case $full_reply in *'"snapshot"'*) ;; *) echo "server_load: sync 0 carried no snapshot" >&2; exit 1;; esac
echo "reply sizes: sync current ${#current_reply} B, sync 0 ${#full_reply} B, state ${#state_reply} B"

# --- scenarios -------------------------------------------------------------
export WRK_SCRIPTS="$root/bench/wrk" LOAD_DIR="$work" SESSION_COOKIE="$cookie"
declare -A rps p99
run() {  # key label script [NAME=value...]
  local key=$1 label=$2 script=$3 line non2xx socket
  shift 3
  line=$(env "$@" wrk -t"$threads" -c"$connections" -d"$duration" --timeout 10s \
    -s "$WRK_SCRIPTS/$script" "$base" | grep '^RESULT ') || {
    echo "server_load: wrk failed in $label" >&2
    exit 1
  }
  rps[$key]=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
  p99[$key]=$(sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  non2xx=$(sed -n 's/.* non2xx=\([0-9]*\).*/\1/p' <<<"$line")
  socket=$(sed -n 's/.* socket_errors=\([0-9]*\).*/\1/p' <<<"$line")
  printf '%-36s %10s req/s   p99 %9s ms   (%s non-2xx, %s socket errors)\n' \
    "$label" "${rps[$key]}" "${p99[$key]}" "$non2xx" "$socket"
}

echo "wrk: $connections connections, $threads threads, $duration per scenario"
run healthz "GET /healthz" healthz.lua
run sync "POST /api/player/sync (current)" sync.lua SYNC_REVISION=current
run sync0 "POST /api/player/sync (revision 0)" sync.lua SYNC_REVISION=0
run state "GET /api/state (owner)" state.lua

# Eight sign-ins hashing at once. Each loop ends by itself shortly after the
# timed run and after at most 500 sign-ins. Each sign-in names a new client
# address in X-Forwarded-For (the peer is loopback), so the per-address
# attempt limit does not cut the loops short.
secs=${duration%s}
loop_end=$((SECONDS + 1 + secs))
for i in $(seq "$signins"); do
  (
    n=0
    while [ $SECONDS -lt $loop_end ] && [ $n -lt 500 ]; do
      curl -s -o /dev/null --max-time 60 -X POST "$base/api/login" \
        -H 'Content-Type: application/json' \
        -H "X-Forwarded-For: 127.$i.$((n / 250)).$((n % 250 + 1))" \
        --data "{\"username\":\"owner\",\"password\":\"$password\"}" || true
      n=$((n + 1))
      echo "$n" >"$work/signins.$i"
    done
  ) &
  login_pids+=($!)
done
sleep 1  # every loop is inside its first hash before timing starts
run hashing "GET /healthz (8 sign-ins hashing)" healthz.lua
for pid in "${login_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
login_pids=()
echo "sign-ins completed meanwhile: $(cat "$work"/signins.* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')"

# --- targets ---------------------------------------------------------------
echo
ratio=$(awk -v a="${rps[sync]}" -v b="${rps[healthz]}" \
  'BEGIN { printf "%.0f", 100 * a / b }')
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
met=$(awk -v r="$ratio" 'BEGIN { print (r >= 80) ? 1 : 0 }')
echo "sync without snapshot at ${ratio}% of the /healthz rate (target >= 80%): $(verdict "$met")"
hp99=${p99[hashing]}
met=$(awk -v p="$hp99" 'BEGIN { print (p < 50) ? 1 : 0 }')
echo "/healthz p99 while 8 sign-ins hash: ${hp99} ms (target < 50 ms): $(verdict "$met")"
if grep -qv 'Listening on\|Directory 0.1.0' "$work/server.log"; then
  echo "server log:"
  grep -v 'Listening on\|Directory 0.1.0' "$work/server.log" | tail -n 20
fi
