# Shared pieces of the bench/fault_*.sh runs; sourced, not run. Each run
# sets `name` before sourcing. Provides: the build, a work directory removed
# on every way out, one server process (started with start_server, stopped
# with stop_server and on every way out), owner sign-in, JSON helpers and
# the verdict lines. Traffic goes to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

need=()
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
for pkg in ${EXTRA_PACKAGES:-}; do need+=("$pkg"); done
missing=()
for pkg in "${need[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || command -v "$pkg" >/dev/null || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$name: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# NO_BUILD=1 uses the executables already in $BUILD_DIR as they are.
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target directory gen_state_tool >/dev/null
fi
exe="$build_dir/directory"

work=$(mktemp -d "/tmp/$name.XXXXXX")
server_pid=""
bg_pids=()
mounted=()
failures=()
cleanup() {
  local pid m
  for pid in "${bg_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${bg_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "$name: $*"; }
check() {  # description, then a command that succeeds when the check holds
  local what=$1
  shift
  if "$@"; then
    echo "  ok    $what"
  else
    echo "  FAIL  $what"
    failures+=("$what")
  fi
}
finish() {
  if [ ${#failures[@]} -eq 0 ]; then
    echo "$name: PASS"
    exit 0
  fi
  echo "$name: FAIL (${#failures[@]}): ${failures[*]}"
  exit 1
}

free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
    [ "$port" -lt $(($1 + 100)) ] || { say "no free port near $1"; exit 1; }
  done
  echo "$port"
}

# start_server DATA_DIR [PREFIX...]: starts `directory serve` (under the
# prefix command, if any) and waits up to 20 s for /healthz. Returns 1 when
# it does not come up (the server's log is in $work/server.log).
start_server() {
  local data=$1
  shift
  port=${port:-$(free_port 19900)}
  base="http://127.0.0.1:$port"
  "$@" "$exe" serve -data "$data" -listen "127.0.0.1:$port" -public-url "$base" \
    2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "$base/healthz" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { wait "$server_pid" 2>/dev/null || true; server_pid=""; return 1; }
    sleep 0.1
  done
  return 1
}
stop_server() {  # [SIGNAL]
  [ -n "$server_pid" ] || return 0
  kill "-${1:-TERM}" "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# login PASSWORD [CLIENT_ADDRESS]: signs in as "owner" and sets $owner to the
# curl arguments of an owner request (cookie, CSRF token, JSON type); on
# failure $login_status holds the reply's status and body.
login() {
  local cookie csrf
  rm -f "$work/login.headers" "$work/login.body"
  login_status=$(curl -sS -D "$work/login.headers" -o "$work/login.body" -w '%{http_code}' \
    --max-time 60 -X POST "$base/api/login" -H 'Content-Type: application/json' \
    -H "X-Forwarded-For: ${2:-127.0.0.1}" \
    --data "{\"username\":\"owner\",\"password\":\"$1\"}" 2>&1) || true
  cookie=$(tr -d '\r' <"$work/login.headers" 2>/dev/null |
    sed -n 's/^[Ss]et-[Cc]ookie: directory_session=\([0-9a-f]*\);.*/\1/p' || true)
  [ -n "$cookie" ] || { login_status="$login_status $(cat "$work/login.body" 2>/dev/null)"; return 1; }
  csrf=$(curl -fsS "$base/api/session" -H "Cookie: directory_session=$cookie" |
    sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')
  owner=(-H "Cookie: directory_session=$cookie" -H "X-CSRF-Token: $csrf"
    -H 'Content-Type: application/json')
}

# setup_owner DATA_DIR PASSWORD: creates the owner on a fresh server.
setup_owner() {
  local key
  key=$(cat "$1/setup-key.txt")
  curl -fsS -o /dev/null -X POST "$base/api/setup" -H 'Content-Type: application/json' \
    --data "{\"key\":\"$key\",\"username\":\"owner\",\"password\":\"$2\"}" || return 1
  login "$2"
}

# api METHOD PATH [BODY]: one owner request; prints "STATUS BODY".
api() {
  local out status
  if [ $# -ge 3 ]; then
    out=$(curl -sS -w '\n%{http_code}' -X "$1" "$base$2" "${owner[@]}" --data "$3")
  else
    out=$(curl -sS -w '\n%{http_code}' -X "$1" "$base$2" "${owner[@]}")
  fi
  status=${out##*$'\n'}
  echo "$status ${out%$'\n'*}"
}

# jq_py EXPRESSION: evaluates a Python expression over the JSON text on
# standard input, bound to `j`; prints the result.
jq_py() { python3 -c "import json,sys; j=json.load(sys.stdin); print($1)"; }

# save_body BUILDING_JSON_FILE TITLE VERSION: a save request body with the
# building's draft retitled.
save_body() {
  python3 - "$@" <<'EOF'
import json, sys
b = json.load(open(sys.argv[1]))
d = b["draft"]
d["title"] = sys.argv[2]
print(json.dumps({"version": int(sys.argv[3]), "directory": d}))
EOF
}

# Mounts a tmpfs of SIZE (e.g. 2m) on $work/data and sets data to it; where
# mounting is not allowed, says so and ends the run as skipped.
mount_data() {
  data="$work/data"
  mkdir -p "$data"
  if ! mount -t tmpfs -o "size=$1,mode=0700" tmpfs "$data" 2>"$work/mount.err"; then
    say "SKIPPED: cannot mount a tmpfs here ($(cat "$work/mount.err"))"
    exit 0
  fi
  mounted+=("$data")
}

# Starts the server on $data, sets the owner up with PASSWORD and reads the
# first building: building, version, $work/state0.json and $work/building.json.
start_with_owner() {
  start_server "$data" || { cat "$work/server.log"; say "FAIL: the server did not start"; exit 1; }
  setup_owner "$data" "$1" || { say "FAIL: owner setup failed"; exit 1; }
  curl -fsS "$base/api/state" "${owner[@]}" >"$work/state0.json"
  building=$(jq_py 'j["buildings"][0]["id"]' <"$work/state0.json")
  version=$(jq_py 'j["buildings"][0]["draftVersion"]' <"$work/state0.json")
  jq_py 'json.dumps(j["buildings"][0])' <"$work/state0.json" >"$work/building.json"
}
