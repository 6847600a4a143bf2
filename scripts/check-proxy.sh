#!/usr/bin/env bash
# The server behind a TLS reverse proxy, on loopback: for each of nginx and
# Caddy (when installed), the shipped configuration from packaging/ with a
# self-signed certificate made here, in front of `directory serve` with an
# https public URL. Through the proxy it checks /healthz, the console page,
# owner setup with the right Origin, a wrong Origin refused, the Secure
# session cookie, sign-in and a CSRF-checked write, and that the setup
# attempt limit counts per client address as the proxy reports it in
# X-Forwarded-For (curl from 127.0.0.2 and 127.0.0.3).
#
# Then what one client address can do to the others: a screen is paired, 200
# syncs from one address at once (the most screens the server registers,
# behind one NAT address) must all be answered; 200 screens each holding a
# wait for news while all of them sync, and one publish answering every
# wait; a run of pairing calls shows
# whose limit answers (nginx's own per-address rate, then the server's); and
# while one client (127.0.0.4) holds a few thousand connections that each sent
# half a request header, reopening each as soon as the proxy closes it,
# another client's /healthz, a screen's sync and an owner's sign-in must each
# be answered within a generous bound. The figures are printed.
#
# Uses $DIRECTORY_EXE, else build/directory, and $FLOOD_TOOL, else
# flood_tool beside the executable (built with the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${DIRECTORY_EXE:-build/directory}")
[ -x "$exe" ] || { echo "check-proxy: no executable at $exe (build first)" >&2; exit 1; }
flood_tool=$(realpath "${FLOOD_TOOL:-$(dirname "$exe")/flood_tool}")
[ -x "$flood_tool" ] || { echo "check-proxy: no flood tool at $flood_tool (build the benchmarks)" >&2; exit 1; }
gen_state_tool=$(realpath "${GEN_STATE_TOOL:-$(dirname "$exe")/gen_state_tool}")
[ -x "$gen_state_tool" ] || { echo "check-proxy: no state generator at $gen_state_tool (build the benchmarks)" >&2; exit 1; }
# The stalled connections of the flood, held at once from one address.
flood_connections=${FLOOD_CONNECTIONS:-3000}
# What counts as still answering while the flood is up: the stalls the flood
# is made to cause last 5 s or more (the server's header limit, the proxies'
# 10 s); an answer in milliseconds is normal. A sign-in also hashes the
# password, which takes as long as it takes on this machine: its bound is
# this much more than the slowest of three sign-ins before the flood.
bound_seconds=3

tmp=$(mktemp -d)
pids=()
cleanup() {
  # Some (the floods) have ended already; the rest must still be stopped.
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# An EC key: the flood's thousands of handshakes then cost the proxy little
# CPU, so that what is measured is the proxy's handling of the connections.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

start_nginx() {  # backend-port https-port
  local conf="$tmp/nginx-$2"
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
# As the comment in the shipped site asks of /etc/nginx/nginx.conf, within
# the hard limit this machine gives.
worker_rlimit_nofile $(hard=$(ulimit -Hn); [ "$hard" = unlimited ] || [ "$hard" -gt 32768 ] && echo 32768 || echo "$hard");
events { worker_connections 16384; }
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
  local conf="$tmp/caddy-$2"
  mkdir -p "$conf"
  # The shipped global options gain the admin API off and no port-80
  # redirect; the site gets the address and certificate made here.
  sed -e "0,/^{\$/s//{\n\tadmin off\n\tauto_https disable_redirects/" \
      -e "s|^directory.example.org {|https://localhost:$2 {\n\ttls $tmp/cert.pem $tmp/key.pem\n\tbind 127.0.0.1|" \
      -e "s|127.0.0.1:9870|127.0.0.1:$1|" packaging/Caddyfile >"$conf/Caddyfile"
  grep -q "localhost:$2" "$conf/Caddyfile" && grep -q "admin off" "$conf/Caddyfile" ||
    fail "Caddyfile not rewritten"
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
  local proxy_pid=${pids[${#pids[@]}-1]}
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

  # A screen of the seeded building, registered by the owner and paired
  # through the proxy.
  local building code token
  building=$(node -p 'require(process.argv[1]).buildings[0].id' "$data/state.json")
  expect "new screen" 201 "$(post 127.0.0.3 /api/devices '{"buildingId":"'"$building"'","name":"Lobby"}' \
    -H "Origin: $origin" -H "X-CSRF-Token: $csrf" -b "$tmp/jar")"
  code=$(sed -n 's/.*"code":"\([0-9A-F]*\)".*/\1/p' "$tmp/reply")
  expect "pairing" 200 "$(post 127.0.0.6 /api/player/pair '{"code":"'"$code"'"}')"
  token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$tmp/reply")
  [ ${#token} -eq 64 ] || fail "$name: no screen token in $(cat "$tmp/reply")"
  local sync_body='{"revision":0,"version":"0.1.0","platform":"linux"}'
  expect "sync" 200 "$(post 127.0.0.6 /api/player/sync "$sync_body" -H "Authorization: Bearer $token")"

  check_screens_behind_one_address
  check_waits_behind_one_address
  check_pairing_rate
  check_flood
  echo "check-proxy: $name on $origin: ok"
}

# The most screens the server registers (200), behind one NAT address, all
# syncing at the same moment: every one is answered. One token stands in for
# all of them; the server answers each sync on its own.
check_screens_behind_one_address() {
  local i
  for i in $(seq 1 200); do
    printf 'url = "%s/api/player/sync"\noutput = "/dev/null"\n' "$origin"
  done >"$tmp/burst.cfg"
  local start=$EPOCHREALTIME
  curl --no-progress-meter --parallel --parallel-immediate --parallel-max 200 --http1.1 \
    --cacert "$tmp/cert.pem" --interface 127.0.0.6 --max-time 30 -X POST \
    -H 'Content-Type: application/json' -H "Authorization: Bearer $token" --data "$sync_body" \
    -K "$tmp/burst.cfg" -w '%{http_code} %{time_total}\n' >"$tmp/burst" 2>>"$tmp/curl.log" || true
  local all ok slowest
  all=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }')
  ok=$(grep -c '^200 ' "$tmp/burst" || true)
  slowest=$(sort -g -k2 "$tmp/burst" | tail -n 1 | cut -d' ' -f2)
  [ "$ok" -eq 200 ] || fail "$name: 200 syncs at once from one address: $ok answered 200" \
    "(codes: $(cut -d' ' -f1 "$tmp/burst" | sort | uniq -c | tr -s ' \n' ' '))"
  echo "check-proxy: $name: 200 syncs at once from one address: all answered 200," \
    "the slowest in ${slowest} s, all within ${all} s"
}

# The most screens the server registers, behind one NAT address, each
# holding its wait for news, and all of them syncing at the same moment while
# they wait: every sync is answered, and then one publish answers every wait
# with the news. A second server, on a state of 200 paired screens all
# showing one building (made by gen_state_tool), behind a second proxy.
check_waits_behind_one_address() {
  local backend https data="$tmp/screens-$name" password="check-proxy-$RANDOM-$RANDOM"
  backend=$(free_port)
  https=$(free_port)
  local origin="https://localhost:$https"
  mkdir -p "$data"
  "$gen_state_tool" --one-building "$data/data" "$data" "$password" >/dev/null
  "$exe" serve -data "$data/data" -listen "127.0.0.1:$backend" -public-url "$origin" \
    2>>"$tmp/server-$name-screens.log" &
  pids+=($!)
  "start_$name" "$backend" "$https"
  wait_for "$origin/healthz"

  # The owner signs in first: the publish must come while the waits are held.
  expect "login (200 screens)" 200 "$(curl -sS --max-time 30 --cacert "$tmp/cert.pem" --interface 127.0.0.3 \
    -c "$data/jar" -o "$data/reply" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -H "Origin: $origin" --data '{"username":"owner","password":"'"$password"'"}' "$origin/api/login")"
  curl -sS --cacert "$tmp/cert.pem" -b "$data/jar" -o "$data/session" "$origin/api/session"
  curl -sS --cacert "$tmp/cert.pem" -b "$data/jar" -o "$data/state" "$origin/api/state"
  local csrf building draft revision
  json() {  # file expression-on-v
    node -e 'const v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(String(eval(process.argv[2])))' "$1" "$2"
  }
  csrf=$(json "$data/session" v.csrf)
  building=$(json "$data/state" 'v.buildings[0].id')
  revision=$(head -n 1 "$data/revisions.txt")

  # One curl operation per screen, each with its own token.
  local t i=0
  : >"$data/waits.cfg"
  : >"$data/syncs.cfg"
  while read -r t; do
    i=$((i + 1))
    for kind in wait sync; do
      local body='{\"revision\":'"$revision"'}'
      [ "$kind" = sync ] && body='{\"revision\":'"$revision"',\"version\":\"0.1.0\",\"platform\":\"linux\"}'
      printf '%s\n' "url = \"$origin/api/player/$kind\"" "request = \"POST\"" \
        "header = \"Authorization: Bearer $t\"" "header = \"Content-Type: application/json\"" \
        "data = \"$body\"" "cacert = \"$tmp/cert.pem\"" "interface = \"127.0.0.7\"" \
        "max-time = 40" "http1.1" "output = \"$data/$kind-$i\"" \
        "write-out = \"%{http_code} %{time_total}\\n\"" "next" >>"$data/$kind""s.cfg"
    done
  done <"$data/tokens.txt"
  # A "next" with nothing after it fails every operation of a parallel run.
  sed -i '$d' "$data/waits.cfg" "$data/syncs.cfg"

  curl --no-progress-meter --parallel --parallel-immediate --parallel-max 200 -K "$data/waits.cfg" \
    >"$data/waits" 2>>"$tmp/curl.log" &
  local waits=$!
  sleep 2
  [ ! -s "$data/waits" ] || fail "$name: waits answered before any news: $(sort "$data/waits" | uniq -c | head -n 3)"
  curl --no-progress-meter --parallel --parallel-immediate --parallel-max 200 -K "$data/syncs.cfg" \
    >"$data/syncs" 2>>"$tmp/curl.log" || true
  local ok
  ok=$(grep -c '^200 ' "$data/syncs" || true)
  [ "$ok" -eq 200 ] || fail "$name: 200 syncs while 200 waits are held: $ok answered 200" \
    "(codes: $(cut -d' ' -f1 "$data/syncs" | sort | uniq -c | tr -s ' \n' ' '))"
  [ ! -s "$data/waits" ] || fail "$name: waits answered during the syncs: $(sort "$data/waits" | uniq -c | head -n 3)"

  # The draft as it is, published: news to every screen.
  json "$data/state" 'JSON.stringify({ version: v.buildings[0].draftVersion, directory: v.buildings[0].draft })' \
    >"$data/save.json"
  local save_to="$origin/api/buildings/$building"
  expect "save (200 screens)" 200 "$(curl -sS --cacert "$tmp/cert.pem" -b "$data/jar" -o "$data/reply" -w '%{http_code}' \
    -X POST -H 'Content-Type: application/json' -H "Origin: $origin" -H "X-CSRF-Token: $csrf" \
    --data @"$data/save.json" "$save_to/save")"
  draft=$(json "$data/reply" v.version)
  local start=$EPOCHREALTIME
  expect "publish (200 screens)" 200 "$(curl -sS --cacert "$tmp/cert.pem" -b "$data/jar" -o "$data/reply" -w '%{http_code}' \
    -X POST -H 'Content-Type: application/json' -H "Origin: $origin" -H "X-CSRF-Token: $csrf" \
    --data '{"version":'"$draft"'}' "$save_to/publish")"
  wait "$waits" || true
  local all news
  all=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }')
  ok=$(grep -c '^200 ' "$data/waits" || true)
  news=$(cat "$data"/wait-* | grep -c '"changed":true' || true)
  [ "$ok" -eq 200 ] && [ "$news" -eq 200 ] ||
    fail "$name: a publish to 200 waiting screens: $ok answered 200, $news with the news"
  echo "check-proxy: $name: 200 screens waiting for news from one address: 200 syncs beside them" \
    "all answered 200; one publish answered every wait within ${all} s"
}

# Pairing calls in a row from one address with a wrong code. The server
# refuses the first 20 for the code and the rest for its attempt limit;
# nginx's own limit (a burst of 40, then one call every two seconds) answers
# the calls past that itself, in HTML rather than the server's JSON. Stock
# Caddy has no such limit, so there every call reaches the server.
check_pairing_rate() {
  local i got refused_code=0 server_limit=0 proxy_limit=0
  for i in $(seq 1 60); do
    got=$(post 127.0.0.7 /api/player/pair '{"code":"000000000000"}')
    if [ "$got" = 403 ]; then
      refused_code=$((refused_code + 1))
    elif [ "$got" = 429 ] && grep -qi '^content-type: application/json' "$tmp/headers"; then
      server_limit=$((server_limit + 1))
    elif [ "$got" = 429 ]; then
      proxy_limit=$((proxy_limit + 1))
    else
      fail "$name: pairing call $i: got $got ($(cat "$tmp/reply"))"
    fi
  done
  echo "check-proxy: $name: 60 pairing calls in a row from one address: $refused_code refused" \
    "for the code, $server_limit by the server's attempt limit, $proxy_limit by the proxy's rate limit"
  [ "$refused_code" -eq 20 ] || fail "$name: the server's pairing limit let $refused_code calls through"
  if [ "$name" = nginx ]; then
    [ "$proxy_limit" -ge 5 ] || fail "$name: the proxy's rate limit answered only $proxy_limit calls"
  else
    [ "$proxy_limit" -eq 0 ] || fail "$name: unexpected refusals by the proxy"
  fi
}

# The resident memory of the proxy's processes, in MiB.
proxy_rss() {
  ps -o rss= --pid "$proxy_pid" --ppid "$proxy_pid" | awk '{ s += $1 } END { printf "%.0f", s / 1024 }'
}

# One client (127.0.0.4) holds $flood_connections connections through the
# proxy, each with half a request header sent inside TLS, reopening each as
# soon as the proxy closes it. Meanwhile another client's /healthz, a
# screen's sync and an owner's sign-in (127.0.0.5) are asked in rounds for
# longer than the proxy's 10 s header limit, so that the flood's connections
# are closed and reopened while they run; each must answer within its bound.
check_flood() {
  local login='{"username":"owner","password":"correct horse battery staple"}'
  local out
  probe() {  # what want path [curl args]
    local what=$1 want=$2 path=$3; shift 3
    out=$(curl -sS --max-time 30 --cacert "$tmp/cert.pem" --interface 127.0.0.5 -o "$tmp/reply" \
      -w '%{http_code} %{time_total}' "$@" "$origin$path" 2>>"$tmp/curl.log") || true
    [ "${out% *}" = "$want" ] || fail "$name: $what: got ${out% *}, want $want, after ${out#* } s"
    echo "$what ${out#* }" >>"$tmp/probes"
  }
  probe_round() {
    probe healthz 200 /healthz
    probe sync 200 /api/player/sync -X POST -H 'Content-Type: application/json' \
      -H "Authorization: Bearer $token" --data "$sync_body"
    probe sign-in 200 /api/login -X POST -H 'Content-Type: application/json' \
      -H "Origin: $origin" --data "$login"
  }
  # Before the flood. Sign-ins from 127.0.0.5 stay within the server's 15
  # per address: 3 here, 10 during the flood.
  : >"$tmp/probes"
  probe_round; probe_round; probe_round
  local sign_in_before
  sign_in_before=$(awk '$1 == "sign-in" { print $2 }' "$tmp/probes" | sort -g | tail -n 1)
  local sign_in_bound
  sign_in_bound=$(awk -v a="$sign_in_before" -v b="$bound_seconds" 'BEGIN { printf "%.1f", a + b }')

  local rss_before rss_during="" flood_out="$tmp/flood-$name.out"
  rss_before=$(proxy_rss)
  "$flood_tool" -target "127.0.0.1:$https" -from 127.0.0.4 -tls -connections "$flood_connections" \
    -seconds 90 >"$flood_out" 2>&1 &
  local flood_pid=$!
  pids+=("$flood_pid")
  # The tool says so once it holds them all, or after 30 s with what it has:
  # on a machine busy with other work the handshakes (about a millisecond of
  # CPU each, on either side) may not keep up with the proxy closing them.
  for _ in $(seq 1 400); do
    grep -q '^flood: holding' "$flood_out" && break
    sleep 0.1
  done
  local held
  held=$(sed -n 's/^flood: holding \([0-9]*\) of.*/\1/p' "$flood_out")
  [ "${held:-0}" -ge $((flood_connections * 2 / 3)) ] ||
    fail "$name: the flood did not get its connections: $(cat "$flood_out")"

  # Ten rounds, and at least 12 s: past the proxy's header limit.
  : >"$tmp/probes"
  local round=0 until=$((SECONDS + 12))
  while [ "$round" -lt 10 ] || [ "$SECONDS" -lt "$until" ]; do
    round=$((round + 1))
    if [ "$round" -le 10 ]; then probe_round; else probe healthz 200 /healthz; fi
    [ "$round" -eq 5 ] && rss_during=$(proxy_rss)
    sleep 0.5
  done
  kill -TERM "$flood_pid"
  wait "$flood_pid" || true
  sed 's/^/check-proxy: '"$name"': /' "$flood_out"

  local what median worst count bound
  for what in healthz sync sign-in; do
    read -r count median worst < <(awk -v w="$what" '$1 == w { print $2 }' "$tmp/probes" |
      sort -g | awk '{ v[NR] = $1 } END { print NR, v[int((NR + 1) / 2)], v[NR] }')
    bound=$bound_seconds
    [ "$what" = sign-in ] && bound=$sign_in_bound
    echo "check-proxy: $name: during the flood, $count of $what from another client: median" \
      "$median s, slowest $worst s (bound $bound s)"
    awk -v t="$worst" -v b="$bound" 'BEGIN { exit !(t <= b) }' ||
      fail "$name: $what took $worst s during the flood"
  done
  echo "check-proxy: $name: sign-in before the flood: slowest of 3 in $sign_in_before s"
  echo "check-proxy: $name: proxy memory ${rss_before} MiB before the flood, ${rss_during} MiB during it"
  local closed
  closed=$(sed -n 's/.* \([0-9]*\) closed by the other end.*/\1/p' "$flood_out")
  [ "${closed:-0}" -ge "$held" ] ||
    fail "$name: the proxy closed only ${closed:-0} stalled connections of the $held held"
  expect "healthz after the flood" 200 "$(call 127.0.0.5 "$origin/healthz")"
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
