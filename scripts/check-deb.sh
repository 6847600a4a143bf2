#!/usr/bin/env bash
# Builds the Debian package and checks it with lintian (no errors or warnings),
# installs it on this machine, starts the server as the unit would (through
# systemd when it runs as PID 1, otherwise the unit's ExecStart as the unit's
# user), checks /healthz and the data directory, and makes a change: the
# first owner. Then it upgrades: the same package as a newer version
# installed over it. The server must still run (systemd restarts it on the
# new program; without systemd it is restarted here as systemd would) and
# the owner must still sign in, with no new setup key. Last it stops the
# server and removes the package again. A system user or data directory that
# this run created is removed as well, so the machine is left as it was. Run
# as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-deb: $*" >&2
  [ -n "${server_log:-}" ] && [ -s "$server_log" ] && cat "$server_log" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root"
if dpkg-query -W -f='${Status}' directory 2>/dev/null | grep -q 'ok installed'; then
  fail "the package directory is already installed; not touching it"
fi

deb=$(bash scripts/package-deb.sh | tail -n 1)
# Errors and warnings fail the check; what else lintian prints is shown.
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $lintian_out"
lintian_out=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
[ -z "$lintian_out" ] || echo "$lintian_out" >&2
user_existed=0; getent passwd directory >/dev/null && user_existed=1
data_existed=0; [ -e /var/lib/directory ] && data_existed=1
player_existed=0; [ -e /var/lib/directory-player ] && player_existed=1
server_pid=""
unit=/lib/systemd/system/directory-server.service
server_log=$(mktemp)
work=$(mktemp -d)
use_systemd=0
[ "$(ps -p 1 -o comm= 2>/dev/null)" = systemd ] && use_systemd=1

# The unit's ExecStart as its user, for a machine without systemd.
start_by_hand() {
  local user exec_start argv
  user=$(sed -n 's/^User=//p' "$unit")
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  exec_start=${exec_start//'${DIRECTORY_LISTEN}'/$listen}
  exec_start=${exec_start//'${DIRECTORY_PUBLIC_URL}'/$public_url}
  read -r -a argv <<<"$exec_start"
  # The unit's UMask=0077; the working directory of a system service is /.
  (cd / && umask 0077 && exec runuser -u "$user" -- "${argv[@]}") 2>>"$server_log" &
  server_pid=$!
}
stop_by_hand() {
  if [ -n "$server_pid" ]; then
    # Its exit status is the signal's, which is no failure here.
    kill -TERM "$server_pid" 2>/dev/null && { wait "$server_pid" 2>/dev/null || true; }
    server_pid=""
  fi
}
wait_healthy() {
  local health=""
  for _ in $(seq 1 50); do
    health=$(curl -fsS --max-time 2 "http://$listen/healthz" 2>/dev/null) && break
    sleep 0.2
  done
  [ "$health" = '{"status":"ok","version":"0.1.0"}' ] || fail "$1: healthz answered '$health'"
}
# POSTs the JSON $2 to the API path $1 as the console would; prints the
# status code, the body goes to $work/reply.
api_post() {
  curl -sS --max-time 10 -o "$work/reply" -w '%{http_code}' -H "Origin: $public_url" \
    -H 'Content-Type: application/json' --data "$2" "http://$listen$1"
}
server_running() {
  if [ "$use_systemd" -eq 1 ]; then
    systemctl is-active --quiet directory-server.service
  else
    [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null
  fi
}

cleanup() {
  set +e
  rm -f "$server_log"
  rm -rf "$work"
  if [ "$use_systemd" -eq 1 ]; then
    systemctl stop directory-server.service
    rm -rf /run/systemd/system/directory-server.service.d
  else
    stop_by_hand
  fi
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq directory >/dev/null 2>&1
  [ "$data_existed" -eq 0 ] && rm -rf /var/lib/directory
  [ "$player_existed" -eq 0 ] && rm -rf /var/lib/directory-player
  [ "$user_existed" -eq 0 ] && getent passwd directory >/dev/null && userdel directory
  getent group directory >/dev/null && [ "$user_existed" -eq 0 ] && groupdel directory 2>/dev/null
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
for f in /usr/bin/directory /lib/systemd/system/directory-server.service \
         /lib/systemd/system/directory-player.service /usr/lib/sysusers.d/directory.conf \
         /usr/share/doc/directory/README.md /usr/share/doc/directory/copyright \
         /usr/share/doc/directory/changelog.gz /usr/share/man/man1/directory.1.gz; do
  [ -f "$f" ] || fail "missing after install: $f"
done
getent passwd directory >/dev/null || fail "no system user directory"
[ "$(stat -c '%a %U' /var/lib/directory)" = "700 directory" ] ||
  fail "/var/lib/directory is $(stat -c '%a %U' /var/lib/directory), want 700 directory"
[ "$(directory version)" = 0.1.0 ] || fail "directory version"

# The unit's own listen address, unless another process holds that port.
listen=$(sed -n 's/^Environment=DIRECTORY_LISTEN=//p' "$unit")
public_url=$(sed -n 's/^Environment=DIRECTORY_PUBLIC_URL=//p' "$unit")
if ss -Hltn "sport = :${listen##*:}" | grep -q .; then
  port=$(shuf -i 20000-60999 -n 1)
  while ss -Hltn "sport = :$port" | grep -q .; do port=$(shuf -i 20000-60999 -n 1); done
  listen=127.0.0.1:$port
  public_url=http://$listen
fi

# No forecast requests from a check: the server starts on a seed with
# weather off, handed to the service user.
bash scripts/seed-without-weather.sh /usr/bin/directory /var/lib/directory
chown directory:directory /var/lib/directory/state.json /var/lib/directory/setup-key.txt

if [ "$use_systemd" -eq 1 ]; then
  mkdir -p /run/systemd/system/directory-server.service.d
  printf '[Service]\nEnvironment=DIRECTORY_LISTEN=%s\nEnvironment=DIRECTORY_PUBLIC_URL=%s\n' \
    "$listen" "$public_url" >/run/systemd/system/directory-server.service.d/check.conf
  systemctl daemon-reload
  systemctl start directory-server.service
else
  start_by_hand
fi
wait_healthy "after install"
key=/var/lib/directory/setup-key.txt
[ "$(stat -c '%a %U' "$key")" = "600 directory" ] || fail "setup key file: $(stat -c '%a %U' "$key")"
[ "$(stat -c '%U' /var/lib/directory/state.json)" = directory ] || fail "state.json not owned by directory"
echo "check-deb: $(basename "$deb") installed, server healthy on $listen ($([ "$use_systemd" -eq 1 ] && echo systemd || echo runuser))"

# The change that an upgrade must keep: the first owner, set up with the key.
owner='{"username":"owner","password":"correct horse battery staple"}'
status=$(api_post /api/setup "{\"key\":\"$(cat "$key")\",${owner#\{}")
[ "$status" = 200 ] || fail "owner setup answered $status: $(cat "$work/reply")"
[ ! -e "$key" ] || fail "the setup key is still there after the owner's setup"

# The same package as a newer version, installed over the running one.
newer="$work/directory_0.1.0+upgrade_amd64.deb"
dpkg-deb -R "$deb" "$work/pkg"
sed -i 's/^Version: .*/Version: 0.1.0+upgrade/' "$work/pkg/DEBIAN/control"
dpkg-deb -b "$work/pkg" "$newer" >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$newer" >/dev/null
[ "$(dpkg-query -W -f='${Version}' directory)" = 0.1.0+upgrade ] || fail "the upgrade did not install"
server_running || fail "the server no longer runs after the upgrade"
if [ "$use_systemd" -eq 0 ]; then
  # What systemd's try-restart does in postinst: the same unit, new program.
  stop_by_hand
  start_by_hand
fi
wait_healthy "after the upgrade"
status=$(api_post /api/login "$owner")
[ "$status" = 200 ] || fail "the owner cannot sign in after the upgrade ($status): $(cat "$work/reply")"
[ ! -e "$key" ] || fail "the upgraded server asks for an owner again"
[ "$(stat -c '%a %U' /var/lib/directory)" = "700 directory" ] ||
  fail "after the upgrade /var/lib/directory is $(stat -c '%a %U' /var/lib/directory)"
[ "$(stat -c '%a %U' /var/lib/directory/state.json)" = "600 directory" ] ||
  fail "after the upgrade state.json is $(stat -c '%a %U' /var/lib/directory/state.json)"
echo "check-deb: upgraded over a running server: still running, the owner kept"
