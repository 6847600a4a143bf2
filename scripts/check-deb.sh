#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, starts the server
# as the unit would (through systemd when it runs as PID 1, otherwise the
# unit's ExecStart as the unit's user), checks /healthz and the data
# directory, then stops the server and removes the package again. A system
# user or data directory that this run created is removed as well, so the
# machine is left as it was. Run as root on Debian 12.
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
user_existed=0; getent passwd directory >/dev/null && user_existed=1
data_existed=0; [ -e /var/lib/directory ] && data_existed=1
player_existed=0; [ -e /var/lib/directory-player ] && player_existed=1
server_pid=""
server_log=$(mktemp)
use_systemd=0
[ "$(ps -p 1 -o comm= 2>/dev/null)" = systemd ] && use_systemd=1

cleanup() {
  set +e
  rm -f "$server_log"
  if [ "$use_systemd" -eq 1 ]; then
    systemctl stop directory-server.service
    rm -rf /run/systemd/system/directory-server.service.d
  elif [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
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
         /usr/share/doc/directory/README.md; do
  [ -f "$f" ] || fail "missing after install: $f"
done
getent passwd directory >/dev/null || fail "no system user directory"
[ "$(stat -c '%a %U' /var/lib/directory)" = "700 directory" ] ||
  fail "/var/lib/directory is $(stat -c '%a %U' /var/lib/directory), want 700 directory"
[ "$(directory version)" = 0.1.0 ] || fail "directory version"

# The unit's own listen address, unless another process holds that port.
unit=/lib/systemd/system/directory-server.service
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
  user=$(sed -n 's/^User=//p' "$unit")
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  exec_start=${exec_start//'${DIRECTORY_LISTEN}'/$listen}
  exec_start=${exec_start//'${DIRECTORY_PUBLIC_URL}'/$public_url}
  read -r -a argv <<<"$exec_start"
  # The unit's UMask=0077; the working directory of a system service is /.
  (cd / && umask 0077 && exec runuser -u "$user" -- "${argv[@]}") 2>"$server_log" &
  server_pid=$!
fi

health=""
for _ in $(seq 1 50); do
  health=$(curl -fsS --max-time 2 "http://$listen/healthz" 2>/dev/null) && break
  sleep 0.2
done
[ "$health" = '{"status":"ok","version":"0.1.0"}' ] || fail "healthz answered '$health'"
key=/var/lib/directory/setup-key.txt
[ "$(stat -c '%a %U' "$key")" = "600 directory" ] || fail "setup key file: $(stat -c '%a %U' "$key")"
[ "$(stat -c '%U' /var/lib/directory/state.json)" = directory ] || fail "state.json not owned by directory"
echo "check-deb: $(basename "$deb") installed, server healthy on $listen ($([ "$use_systemd" -eq 1 ] && echo systemd || echo runuser))"
