#!/usr/bin/env bash
# HTTP load figures for `directory serve` at the largest state the limits
# allow (20 published buildings with full histories, 200 paired screens).
#
# Builds the executable and gen_state_tool if needed (in $BUILD_DIR, default
# build/), generates the state in a temporary directory, starts the server on
# a free loopback port and runs wrk against it: 200 keep-alive connections
# (8 for the megabyte-sized state), 2 threads, $DURATION per scenario
# (default 10s), every scenario in $ROUNDS rounds (default 2). The anchor is
# nginx on another port of the same machine, serving the very bytes of the
# server's replies as static files, measured in the same rounds. Prints
# requests/s, the 99th-percentile latency and the CPU time each server spent
# per request, then the ratios of the best rounds against their targets:
#   - /healthz at least 0.7 of nginx serving a small JSON file;
#   - sync at the current revision at least 0.85 of /healthz;
#   - sync from revision 0 at least 0.6 of nginx serving the same bytes;
#   - GET /api/state at least 0.6 of nginx serving a file of its size;
#   - /healthz p99 stays under 50 ms while eight sign-ins hash their password.
# Traffic goes to 127.0.0.1 only. Every loop is bounded in time and count, and
# the servers and the sign-in loops are stopped on every way out.
#
# Usage: bash bench/server_load.sh   (BUILD_DIR, DURATION, ROUNDS may be set)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-build}
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
connections=200
state_connections=8
threads=2
signins=8
password="load-test-password-$RANDOM$RANDOM"

# --- tools -----------------------------------------------------------------
bash scripts/install-deps.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v nginx >/dev/null || missing+=(nginx)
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
nginx_pid=""
login_pids=()
cleanup() {
  local pid
  for pid in "${login_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${login_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- state and server ------------------------------------------------------
"$build_dir/gen_state_tool" "$work/data" "$work" "$password"

# A port nobody listens on, from $1 up.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do
    p=$((p + 1))
    [ $p -lt $(($1 + 100)) ] || { echo "server_load: no free port" >&2; exit 1; }
  done
  echo "$p"
}
port=$(free_port 19870)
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

# --- the anchor --------------------------------------------------------------
# nginx as it ships (sendfile, a worker per core, keep-alive), with no log,
# serving the server's reply bodies; its files are readable by its workers.
www=$work/www
mkdir -p "$www/nginx"
curl -fsS "$base/healthz" >"$www/healthz.json"
sync_once 0 >"$www/sync0.json"
curl -fsS "$base/api/state" -H "Cookie: directory_session=$cookie" >"$www/state.json"
chmod 755 "$work" "$www"
chmod 644 "$www"/*.json
nginx_port=$(free_port $((port + 1)))
cat >"$www/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $www/nginx/nginx.pid;
error_log $www/nginx/error.log;
$([ "$(id -u)" -eq 0 ] && echo 'user root;')
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/json;
  client_body_temp_path $www/nginx/body;
  proxy_temp_path $www/nginx/proxy;
  fastcgi_temp_path $www/nginx/fastcgi;
  uwsgi_temp_path $www/nginx/uwsgi;
  scgi_temp_path $www/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
  }
}
CONF
nginx -p "$www/nginx" -c "$www/nginx/nginx.conf" -g 'daemon off;' 2>>"$www/nginx/error.log" &
nginx_pid=$!
anchor="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$anchor/healthz.json" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$www/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done
cmp -s <(curl -fsS "$anchor/state.json") "$www/state.json" ||
  { echo "server_load: nginx does not serve the state's bytes" >&2; exit 1; }

# --- scenarios -------------------------------------------------------------
export WRK_SCRIPTS="$root/bench/wrk" LOAD_DIR="$work" SESSION_COOKIE="$cookie"
declare -A rps p99

# CPU time, in clock ticks, that a process and its children have used.
ticks() {
  local pid total=0 t
  for pid in "$1" $(pgrep -P "$1" || true); do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

run() {  # key label url connections script [NAME=value...]
  local key=$1 label=$2 url=$3 conns=$4 script=$5 line non2xx socket requests pid before cpu
  shift 5
  pid=$server_pid
  [ "$url" = "$anchor" ] && pid=$nginx_pid
  before=$(ticks "$pid")
  line=$(env "$@" wrk -t"$threads" -c"$conns" -d"$duration" --timeout 10s \
    -s "$WRK_SCRIPTS/$script" "$url" | grep '^RESULT ') || {
    echo "server_load: wrk failed in $label" >&2
    exit 1
  }
  local this_rps this_p99
  this_rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
  this_p99=$(sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  # The best round counts: a virtual machine's speed drifts, and a scenario
  # is as fast as it has been shown to be.
  if [ -z "${rps[$key]:-}" ] || awk -v a="$this_rps" -v b="${rps[$key]}" 'BEGIN { exit !(a > b) }'; then
    rps[$key]=$this_rps
    p99[$key]=$this_p99
  fi
  requests=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
  non2xx=$(sed -n 's/.* non2xx=\([0-9]*\).*/\1/p' <<<"$line")
  socket=$(sed -n 's/.* socket_errors=\([0-9]*\).*/\1/p' <<<"$line")
  cpu=$(awk -v t="$(($(ticks "$pid") - before))" -v hz="$hz" -v n="$requests" \
    'BEGIN { printf "%.0f", (n > 0 ? 1e6 * t / hz / n : 0) }')
  printf '%-40s %10s req/s   p99 %9s ms   %6s us CPU/req   (%s non-2xx, %s socket errors)\n' \
    "$label" "$this_rps" "$this_p99" "$cpu" "$non2xx" "$socket"
}

echo "wrk: $connections connections ($state_connections for the state), $threads threads," \
  "$duration per scenario, $rounds rounds; the ratios compare the best round of each"
for round in $(seq "$rounds"); do
  echo "-- round $round"
  run nginx_small "nginx: healthz.json" "$anchor" "$connections" get.lua GET_PATH=/healthz.json
  run healthz "GET /healthz" "$base" "$connections" get.lua GET_PATH=/healthz
  run sync "POST /api/player/sync (current)" "$base" "$connections" sync.lua SYNC_REVISION=current
  run nginx_sync0 "nginx: sync0.json" "$anchor" "$connections" get.lua GET_PATH=/sync0.json
  run sync0 "POST /api/player/sync (revision 0)" "$base" "$connections" sync.lua SYNC_REVISION=0
  run nginx_state "nginx: state.json" "$anchor" "$state_connections" get.lua GET_PATH=/state.json
  run state "GET /api/state (owner)" "$base" "$state_connections" state.lua
done
echo "--"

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
run hashing "GET /healthz (8 sign-ins hashing)" "$base" "$connections" get.lua \
  GET_PATH=/healthz
for pid in "${login_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
login_pids=()
echo "sign-ins completed meanwhile: $(cat "$work"/signins.* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')"

# --- targets ---------------------------------------------------------------
echo
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
target() {  # label numerator-key denominator-key minimum
  local r met
  r=$(awk -v a="${rps[$2]}" -v b="${rps[$3]}" 'BEGIN { printf "%.2f", a / b }')
  met=$(awk -v r="$r" -v m="$4" 'BEGIN { print (r >= m) ? 1 : 0 }')
  printf '%-58s %5s (target >= %s): %s\n' "$1" "$r" "$4" "$(verdict "$met")"
}
target "/healthz against nginx's small file" healthz nginx_small 0.7
target "sync at the current revision against /healthz" sync healthz 0.85
target "sync from revision 0 against nginx serving its bytes" sync0 nginx_sync0 0.6
target "/api/state against nginx serving its bytes" state nginx_state 0.6
hp99=${p99[hashing]}
met=$(awk -v p="$hp99" 'BEGIN { print (p < 50) ? 1 : 0 }')
echo "/healthz p99 while 8 sign-ins hash: ${hp99} ms (target < 50 ms): $(verdict "$met")"
if grep -qv 'Listening on\|Directory 0.1.0' "$work/server.log"; then
  echo "server log:"
  grep -v 'Listening on\|Directory 0.1.0' "$work/server.log" | tail -n 20
fi
