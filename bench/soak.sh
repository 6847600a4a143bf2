#!/usr/bin/env bash
# Soak run of `directory serve` at the largest state: 200 screens syncing at
# 100 times the players' rate for $DURATION (default 30m) while the owner
# saves and publishes every few seconds and a real player is killed and
# restarted at random.
#
# Builds the executable and gen_state_tool if needed (in $BUILD_DIR, default
# build/), generates the state (20 published buildings, 200 paired screens)
# and gives one screen's place to a real player: the last generated screen
# is dropped before the server starts, the owner registers a screen through
# the API and `directory pair` pairs a real player with its code. So 199
# simulated screens and one real player make the 200. bench/soak.py then
# drives the run and checks the end state; see its header for what is
# checked. Ends with "SOAK PASS" or "SOAK FAIL: ...".
#
# Traffic goes to 127.0.0.1 only. Every loop is bounded by the duration; the
# server, the player and the driver are stopped on every way out.
#
# Usage: bash bench/soak.sh          (BUILD_DIR, DURATION=30m|600s|... may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-30m}
case $duration in
  *m) seconds=$((${duration%m} * 60)) ;;
  *s) seconds=${duration%s} ;;
  *) seconds=$duration ;;
esac
password="soak-password-$RANDOM$RANDOM"

missing=()
command -v curl >/dev/null || missing+=(curl)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "soak: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# NO_BUILD=1 uses the executables already in $BUILD_DIR as they are.
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target directory gen_state_tool >/dev/null
fi

work=$(mktemp -d /tmp/soak.XXXXXX)
server_pid=""
driver_pid=""
cleanup() {
  local pid
  for pid in "$driver_pid" "$server_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "soak: $*" >&2
  [ -s "$work/server.log" ] && tail -n 20 "$work/server.log" >&2
  echo "SOAK FAIL: $*"
  exit 1
}

free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
    [ "$port" -lt $(($1 + 100)) ] || fail "no free port near $1"
  done
  echo "$port"
}

# --- state: 199 generated screens, one place left for the real player -------
"$build_dir/gen_state_tool" "$work/data" "$work" "$password" >/dev/null
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
path = work + "/data/state.json"
state = json.load(open(path))
state["devices"].pop()
open(path, "w").write(json.dumps(state, indent=2))
for name in ("tokens.txt", "revisions.txt"):
    lines = open(work + "/" + name).read().split()
    open(work + "/" + name, "w").write("\n".join(lines[:-1]) + "\n")
EOF

port=$(free_port 19890)
base="http://127.0.0.1:$port"
"$build_dir/directory" serve -data "$work/data" -listen "127.0.0.1:$port" -public-url "$base" \
  2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$base/healthz" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server did not start"
  sleep 0.1
done

# --- the real player's screen ----------------------------------------------
cookie=$(curl -sS -D - -o /dev/null -X POST "$base/api/login" -H 'Content-Type: application/json' \
  --data "{\"username\":\"owner\",\"password\":\"$password\"}" |
  tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: directory_session=\([0-9a-f]*\);.*/\1/p')
[ -n "$cookie" ] || fail "owner sign-in failed"
csrf=$(curl -fsS "$base/api/session" -H "Cookie: directory_session=$cookie" |
  sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')
building=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["buildings"][0]["id"])' \
  "$work/data/state.json")
code=$(curl -fsS -X POST "$base/api/devices" -H "Cookie: directory_session=$cookie" \
  -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
  --data "{\"buildingId\":\"$building\",\"name\":\"Soak player\"}" |
  sed -n 's/.*"code":"\([0-9A-F]*\)".*/\1/p')
[ -n "$code" ] || fail "screen registration failed"
echo "$code" | "$build_dir/directory" pair -data "$work/player" -server "$base" >/dev/null \
  2>"$work/pair.log" || fail "pairing failed: $(cat "$work/pair.log")"
player_port=$(free_port 18790)

# --- the run -----------------------------------------------------------------
echo "soak: $duration ($seconds s) against $base, server pid $server_pid"
python3 bench/soak.py "$port" "$work/tokens.txt" "$work/revisions.txt" "$password" \
  "$work/data" "$build_dir/directory" "$work/player" "$player_port" "$server_pid" "$seconds" \
  >"$work/driver.out" 2>"$work/driver.err" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
cat "$work/driver.out"
[ -s "$work/driver.err" ] && { echo "driver errors:"; tail -n 20 "$work/driver.err"; }
kill -0 "$server_pid" 2>/dev/null || { echo "SOAK FAIL: the server died"; exit 1; }

# Anything in the logs beyond the expected lines.
others=$(grep -v 'Listening on\|Directory 0.1.0\|Saved new published directory' \
  "$work/server.log" "$work/player.log" 2>/dev/null | grep -c . || true)
echo "unexpected log lines (server and player): $others"
grep -hv 'Listening on\|Directory 0.1.0\|Saved new published directory' \
  "$work/server.log" "$work/player.log" 2>/dev/null | sort | uniq -c | sort -rn | head -n 10 || true
kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
echo "server stopped with status $server_status"
[ "$server_status" = 0 ] || { echo "SOAK FAIL: the server exited with $server_status"; exit 1; }
exit "$status"
