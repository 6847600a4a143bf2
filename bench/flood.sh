#!/usr/bin/env bash
# Connection-flood figures for `directory serve` reached directly, with no
# proxy in front. One client (127.0.0.4) holds $CONNECTIONS connections
# (default 3000) that each sent half a request header, and reopens each as
# soon as the server closes it (bench/flood_tool.cpp); meanwhile another
# client (127.0.0.5) asks /healthz, a screen's sync and an owner's sign-in in
# rounds for longer than the server's 5 s header limit. Two runs:
#   - raised: the server is started with a soft open-file limit of 1024 below
#     a higher hard limit, as systemd starts a unit that sets no LimitNOFILE;
#     it raises the soft limit to the hard one at start;
#   - held at 1024: the hard limit is 1024 too, so the server cannot raise
#     it. This is what the raise prevents: accepting fails with "Too many
#     open files" until the header limit frees a descriptor.
# Prints the server's start line about the limit, the flood's figures, the
# other client's latencies, the accept errors logged and the server's memory.
# Asserts nothing. Traffic goes to loopback addresses only; the flood and
# every loop are bounded in time, and everything started here is stopped on
# every way out.
#
# Usage: bash bench/flood.sh          (BUILD_DIR, CONNECTIONS may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
connections=${CONNECTIONS:-3000}
password="flood-bench-password-$RANDOM$RANDOM"

cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target directory flood_tool >/dev/null
exe=$(realpath "$build_dir/directory")
flood_tool=$(realpath "$build_dir/flood_tool")
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -le 1024 ]; then
  echo "flood: the hard open-file limit here is $(ulimit -Hn); the raised run needs more" >&2
  exit 1
fi

work=$(mktemp -d /tmp/flood-bench.XXXXXX)
server_pid=""
flood_pid=""
cleanup() {
  local pid
  for pid in $flood_pid $server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local port
  while :; do
    port=$(shuf -i 20000-60999 -n 1)
    ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
port=$(free_port)
base="http://127.0.0.1:$port"

# start_server "soft hard": the open-file limits the server is started with.
start_server() {
  : >"$work/server.log"
  (
    ulimit -Sn "$1"
    ulimit -Hn "$2"
    exec "$exe" serve -data "$work/data" -listen "127.0.0.1:$port" 2>>"$work/server.log"
  ) &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -fsS --max-time 2 "$base/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "flood: the server did not answer" >&2
  cat "$work/server.log" >&2
  exit 1
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# Requests from 127.0.0.2 for the set-up; prints the status code, the body
# goes to $work/reply.
call() {
  curl -sS --max-time 10 --interface 127.0.0.2 -o "$work/reply" -w '%{http_code}' "$@"
}
must() {  # what want got
  [ "$2" = "$3" ] || { echo "flood: $1: got $3, want $2 ($(cat "$work/reply"))" >&2; exit 1; }
}

# --- the owner and a paired screen ------------------------------------------
bash scripts/seed-without-weather.sh "$exe" "$work/data"
start_server "$(ulimit -Hn)" "$(ulimit -Hn)"
json=(-X POST -H 'Content-Type: application/json')
must setup 200 "$(call "${json[@]}" -c "$work/jar" \
  --data '{"key":"'"$(cat "$work/data/setup-key.txt")"'","username":"owner","password":"'"$password"'"}' \
  "$base/api/setup")"
must session 200 "$(call -b "$work/jar" "$base/api/session")"
csrf=$(sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p' "$work/reply")
building=$(node -p 'require(process.argv[1]).buildings[0].id' "$work/data/state.json")
must "new screen" 201 "$(call "${json[@]}" -b "$work/jar" -H "X-CSRF-Token: $csrf" \
  --data '{"buildingId":"'"$building"'","name":"Lobby"}' "$base/api/devices")"
code=$(sed -n 's/.*"code":"\([0-9A-F]*\)".*/\1/p' "$work/reply")
must pairing 200 "$(call "${json[@]}" --data '{"code":"'"$code"'"}' "$base/api/player/pair")"
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$work/reply")
stop_server

# --- the runs ------------------------------------------------------------------
probe() {  # what path [curl args]: one request from 127.0.0.5, timed
  local what=$1 path=$2 out
  shift 2
  out=$(curl -sS --max-time 30 --interface 127.0.0.5 -o /dev/null -w '%{http_code} %{time_total}' \
    "$@" "$base$path" 2>/dev/null) || true
  echo "$what $out" >>"$work/probes"
}
probe_round() {
  probe healthz /healthz
  probe sync /api/player/sync "${json[@]}" -H "Authorization: Bearer $token" \
    --data '{"revision":0,"version":"0.1.0","platform":"linux"}'
  probe sign-in /api/login "${json[@]}" --data '{"username":"owner","password":"'"$password"'"}'
}
summary() {  # what
  local n ok
  n=$(awk -v w="$1" '$1 == w' "$work/probes" | wc -l)
  ok=$(awk -v w="$1" '$1 == w && $2 == 200' "$work/probes" | wc -l)
  awk -v w="$1" '$1 == w { print $3 }' "$work/probes" | sort -g |
    awk -v n="$n" -v ok="$ok" '{ v[NR] = $1 }
      END { printf "median %.3f s, slowest %.3f s (%d of %d answered 200)\n", v[int((NR + 1) / 2)], v[NR], ok, n }'
}
run() {  # label soft hard
  local label=$1
  echo "== $label: soft limit $2, hard limit $3"
  start_server "$2" "$3"
  sed -n 's/^.* \(Open-file limit: .*\)$/server: \1/p' "$work/server.log"
  : >"$work/probes"
  probe_round
  echo "before the flood: healthz $(awk '$1 == "healthz" { print $3 }' "$work/probes") s," \
    "sync $(awk '$1 == "sync" { print $3 }' "$work/probes") s," \
    "sign-in $(awk '$1 == "sign-in" { print $3 }' "$work/probes") s"

  local rss_before
  rss_before=$(ps -o rss= -p "$server_pid")
  "$flood_tool" -target "127.0.0.1:$port" -from 127.0.0.4 -connections "$connections" \
    -seconds 90 >"$work/flood.out" 2>&1 &
  flood_pid=$!
  for _ in $(seq 1 400); do
    grep -q '^flood: holding' "$work/flood.out" && break
    sleep 0.1
  done
  : >"$work/probes"
  local round=0 until=$((SECONDS + 15)) rss=""
  # For 15 s, three times the server's header limit; at most ten rounds with
  # a sign-in (the server allows 15 per address).
  while [ "$SECONDS" -lt "$until" ]; do
    round=$((round + 1))
    if [ "$round" -le 10 ]; then probe_round; else probe healthz /healthz; fi
    [ -z "$rss" ] && rss=$(ps -o rss= -p "$server_pid")
    sleep 0.5
  done
  kill -TERM "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" || true
  flood_pid=""
  cat "$work/flood.out"
  local what
  for what in healthz sync sign-in; do
    echo "during the flood, $what from another client: $(summary "$what")"
  done
  echo "server memory: $((rss_before / 1024)) MiB before the flood, $((${rss:-0} / 1024)) MiB during it;" \
    "accept errors logged: $(grep -c 'accept error' "$work/server.log" || true)"
  grep -m 1 'accept error' "$work/server.log" | sed 's/^/server: first: /' || true
  stop_server
}

hard=$(ulimit -Hn)
run raised 1024 "$hard"
run "held at 1024" 1024 1024
