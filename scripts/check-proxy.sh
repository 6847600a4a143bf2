#!/usr/bin/env bash
# The server behind a TLS reverse proxy, on loopback: for each of nginx and
# Caddy (when installed), the shipped configuration from packaging/ with a
# self-signed certificate made here, in front of `directory serve` with an
# https public URL. Through the proxy it checks /healthz, the console page,
# owner setup with the right Origin, a wrong Origin refused, the Secure
# session cookie, sign-in and a CSRF-checked write, and that the setup
# attempt limit counts per client address as the proxy reports it in
# X-Forwarded-For (curl from 127.0.0.2 and 127.0.0.3). Uses $DIRECTORY_EXE,
# else build/directory.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${DIRECTORY_EXE:-build/directory}")
[ -x "$exe" ] || { echo "check-proxy: no executable at $exe (build first)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "check-proxy: $*" >&2
  for log in "$tmp"/*.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
  exit 1
}
free_port() {  # a loopback port that no one listens on now
  local port
  while :; do
    port=$(shuf -i 20000-60999 -n 1)
    ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
wait_for() {  # url
  for _ in $(seq 1 100); do
    curl -fsS --max-time 2 --cacert "$tmp/cert.pem" "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "no answer from $1"
}

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

start_nginx() {  # backend-port https-port
  local conf="$tmp/nginx"
  mkdir -p "$conf"
  # The shipped site with its host name, addresses and certificate replaced;
  # the plain-HTTP redirect block is left out.
  awk '/^server {$/ { block = $0 "\n"; inside = 1; next }
       inside { block = block $0 "\n"; if ($0 == "}") { inside = 0; if (block !~ /listen 80;/) printf "%s", block }; next }
       { print }' packaging/nginx-directory.conf |
    sed -e "/listen \[::\]/d" \
        -e "s|listen 443 ssl;|listen 127.0.0.1:$2 ssl;|" \
        -e "s|server_name .*;|server_name localhost;|" \
        -e "s|ssl_certificate .*;|ssl_certificate $tmp/cert.pem;|" \
        -e "s|ssl_certificate_key .*;|ssl_certificate_key $tmp/key.pem;|" \
        -e "s|127.0.0.1:9870|127.0.0.1:$1|" >"$conf/site.conf"
  grep -q "listen 127.0.0.1:$2 ssl" "$conf/site.conf" || fail "nginx site not rewritten"
  cat >"$conf/nginx.conf" <<CONF
worker_processes 1;
pid $conf/nginx.pid;
error_log $tmp/nginx.log;
$([ "$(id -u)" -eq 0 ] && echo 'user root;')
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $conf/body;
  proxy_temp_path $conf/proxy;
  fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi;
  scgi_temp_path $conf/scgi;
  include $conf/site.conf;
}
CONF
  nginx -p "$conf" -c "$conf/nginx.conf" -g 'daemon off;' 2>>"$tmp/nginx.log" &
  pids+=($!)
}

start_caddy() {  # backend-port https-port
  local conf="$tmp/caddy"
  mkdir -p "$conf"
  {
    printf '{\n\tadmin off\n\tauto_https disable_redirects\n}\n'
    sed -e "s|^directory.example.org {|https://localhost:$2 {\n\ttls $tmp/cert.pem $tmp/key.pem\n\tbind 127.0.0.1|" \
        -e "s|127.0.0.1:9870|127.0.0.1:$1|" packaging/Caddyfile
  } >"$conf/Caddyfile"
  grep -q "localhost:$2" "$conf/Caddyfile" || fail "Caddyfile not rewritten"
  XDG_DATA_HOME=$conf XDG_CONFIG_HOME=$conf caddy run --adapter caddyfile \
    --config "$conf/Caddyfile" >>"$tmp/caddy.log" 2>&1 &
  pids+=($!)
}

check_proxy() {  # name
  local name=$1 backend https
  backend=$(free_port)
  https=$(free_port)
  local origin="https://localhost:$https" data="$tmp/data-$name"
  bash scripts/seed-without-weather.sh "$exe" "$data"
  "$exe" serve -data "$data" -listen "127.0.0.1:$backend" -public-url "$origin" \
    2>>"$tmp/server-$name.log" &
  pids+=($!)
  "start_$name" "$backend" "$https"
  wait_for "$origin/healthz"

  # Requests through the proxy from the loopback address $1; prints the
  # status line's code, then the headers and body go to $tmp/reply.
  call() {
    local from=$1; shift
    curl -sS --max-time 10 --cacert "$tmp/cert.pem" --interface "$from" \
      -D "$tmp/headers" -o "$tmp/reply" -w '%{http_code}' "$@"
  }
  post() {  # from path body [extra curl args]
    local from=$1 path=$2 body=$3; shift 3
    call "$from" -X POST -H 'Content-Type: application/json' --data "$body" "$@" "$origin$path"
  }
  expect() {  # what want got
    [ "$2" = "$3" ] || fail "$name: $1: got $3, want $2 ($(cat "$tmp/reply" 2>/dev/null))"
  }

  expect "healthz" 200 "$(call 127.0.0.2 "$origin/healthz")"
  expect "healthz body" '{"status":"ok","version":"0.1.0"}' "$(cat "$tmp/reply")"
  expect "console page" 200 "$(call 127.0.0.2 "$origin/")"
  grep -q '<h1 id="auth-title">' "$tmp/reply" || fail "$name: / is not the console page"

  local key
  key=$(cat "$data/setup-key.txt")
  local owner='{"key":"'"$key"'","username":"owner","password":"correct horse battery staple"}'
  expect "setup from another website" 403 \
    "$(post 127.0.0.2 /api/setup "$owner" -H 'Origin: https://elsewhere.example')"
  grep -q 'This request came from a different website.' "$tmp/reply" || fail "$name: wrong refusal"
  expect "setup with the public origin" 200 "$(post 127.0.0.2 /api/setup "$owner" -H "Origin: $origin")"
  grep -qi '^set-cookie: directory_session=.*; Secure' "$tmp/headers" ||
    fail "$name: the session cookie lacks Secure: $(grep -i set-cookie "$tmp/headers")"

  # Sign in from another client and make a CSRF-checked write.
  local login='{"username":"owner","password":"correct horse battery staple"}'
  expect "login" 200 "$(post 127.0.0.3 /api/login "$login" -H "Origin: $origin" -c "$tmp/jar")"
  expect "session" 200 "$(call 127.0.0.3 -b "$tmp/jar" "$origin/api/session")"
  local csrf
  csrf=$(sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p' "$tmp/reply")
  [ -n "$csrf" ] || fail "$name: no csrf in $(cat "$tmp/reply")"
  expect "new building" 201 "$(post 127.0.0.3 /api/buildings '{"name":"Proxy House"}' \
    -H "Origin: $origin" -H "X-CSRF-Token: $csrf" -b "$tmp/jar")"

  # Setup allows 10 calls per client address in ten minutes; 127.0.0.2 has
  # used one. The next nine are refused for the key, the eleventh for the
  # limit, also when the client names another address itself.
  local bad='{"key":"0","username":"owner","password":"correct horse battery staple"}'
  for _ in $(seq 1 9); do
    expect "setup with a wrong key" 403 "$(post 127.0.0.2 /api/setup "$bad" -H "Origin: $origin")"
  done
  expect "setup over the limit" 429 "$(post 127.0.0.2 /api/setup "$bad" -H "Origin: $origin")"
  expect "setup over the limit, forged X-Forwarded-For" 429 \
    "$(post 127.0.0.2 /api/setup "$bad" -H "Origin: $origin" -H 'X-Forwarded-For: 192.0.2.7')"
  expect "setup from another client" 403 "$(post 127.0.0.3 /api/setup "$bad" -H "Origin: $origin")"
  echo "check-proxy: $name on $origin: ok"
}

ran=0
for proxy in nginx caddy; do
  if command -v "$proxy" >/dev/null; then
    check_proxy "$proxy"
    ran=$((ran + 1))
  else
    echo "check-proxy: $proxy not installed, skipped"
  fi
done
[ "$ran" -gt 0 ] || fail "neither nginx nor caddy is installed"
