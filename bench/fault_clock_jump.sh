#!/usr/bin/env bash
# Fault run: the server's clock jumps back an hour while it runs.
#
# Runs `directory serve` under libfaketime (Debian package faketime) with its
# offset read from a file on every clock reading, so the offset can be
# changed while the server runs; the monotonic clock is left alone (only the
# wall clock jumps, as when an operator or a time service steps it). Before
# the jump: the owner signs in, publishes, registers two screens and pairs
# one; one client address uses up its 15 sign-in attempts. Then the clock
# goes back 3600 s and the run checks:
#   - the session made before the jump is still valid, and a new sign-in works;
#   - a publish still makes the next revision, and a screen reporting the
#     previous revision receives it (sync goes by revision, not by time);
#     the publishedAt order of the history is printed (it runs backwards);
#   - the pairing code registered before the jump still pairs;
#   - the locked-out address may try again once 11 minutes have passed after
#     the jump (the clock moved on to 3600 - 660 s behind): a jump back must
#     not stretch the 10-minute lockout to 70 minutes;
#   - after the clock is set right again the sessions and the screen still work.
# Prints what it saw and ends with "fault_clock_jump: PASS" or "... FAIL".
# Usage: bash bench/fault_clock_jump.sh        (BUILD_DIR may be set)
name=fault_clock_jump
EXTRA_PACKAGES=faketime
source "$(dirname "$0")/fault_common.sh"
password="clock-jump-password-$RANDOM$RANDOM"

lib=""
for candidate in /usr/lib/*/faketime/libfaketimeMT.so.1 /usr/lib/faketime/libfaketimeMT.so.1; do
  [ -e "$candidate" ] && { lib=$candidate; break; }
done
[ -n "$lib" ] || { say "SKIPPED: libfaketimeMT.so.1 not found"; exit 0; }
offset_file="$work/offset"
echo "+0" >"$offset_file"
fake=(env "LD_PRELOAD=$lib" "FAKETIME_TIMESTAMP_FILE=$offset_file" FAKETIME_NO_CACHE=1
  FAKETIME_DONT_FAKE_MONOTONIC=1)
set_offset() { echo "$1" >"$offset_file"; }

data="$work/data"
start_server "$data" "${fake[@]}" || { cat "$work/server.log"; say "FAIL: the server did not start"; exit 1; }
setup_owner "$data" "$password" || { say "FAIL: owner setup failed"; exit 1; }
first_owner=("${owner[@]}")
curl -fsS "$base/api/state" "${owner[@]}" >"$work/state0.json"
building=$(jq_py 'j["buildings"][0]["id"]' <"$work/state0.json")
version=$(jq_py 'j["buildings"][0]["draftVersion"]' <"$work/state0.json")

publish() { api POST "/api/buildings/$building/publish" "{\"version\":$version}"; }
reply=$(publish)
check "a publish before the jump succeeds" test "${reply%% *}" = 200
before_revision=$(jq_py 'j["revision"]' <<<"${reply#* }")
before_at=$(jq_py 'j["publishedAt"]' <<<"${reply#* }")
register() {
  api POST /api/devices "{\"buildingId\":\"$building\",\"name\":\"$1\"}" | sed -n 's/.*"code":"\([0-9A-F]*\)".*/\1/p'
}
code1=$(register "Lobby east")
code2=$(register "Lobby west")
pair() {
  curl -sS -X POST "$base/api/player/pair" -H 'Content-Type: application/json' --data "{\"code\":\"$1\"}"
}
token=$(pair "$code1" | jq_py 'j["token"]')
sync() {  # REVISION: prints "STATUS REVISION-RECEIVED-OR-none SERVERTIME"
  curl -sS -X POST "$base/api/player/sync" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" \
    --data "{\"revision\":$1,\"renderedRevision\":$1,\"version\":\"0.1.0\",\"platform\":\"windows\"}" |
    jq_py '"200 %s %s" % (j.get("snapshot", {}).get("revision", "none"), j["serverTime"])'
}
say "before the jump: revision $before_revision published at $before_at; sync: $(sync 0)"

failed_login() {  # ADDRESS: prints the status of a sign-in with a wrong password
  curl -sS -o /dev/null -w '%{http_code}' -X POST "$base/api/login" -H 'Content-Type: application/json' \
    -H "X-Forwarded-For: $1" --data '{"username":"owner","password":"wrong-password-here"}'
}
for _ in $(seq 15); do failed_login 198.51.100.7 >/dev/null; done
check "the 16th sign-in attempt from one address is refused with 429" test "$(failed_login 198.51.100.7)" = 429

# --- the jump ----------------------------------------------------------------
set_offset "-3600"
say "clock set back 3600 s"
signed_in=$(curl -fsS "$base/api/session" "${first_owner[@]}" | jq_py 'j["signedIn"]')
check "the session from before the jump is still valid" test "$signed_in" = True
check "a new sign-in works" login "$password" 127.0.0.3
reply=$(publish)
after_revision=$(jq_py 'j["revision"]' <<<"${reply#* }")
after_at=$(jq_py 'j["publishedAt"]' <<<"${reply#* }")
say "publish after the jump: revision $after_revision published at $after_at (the one before: $before_at)"
check "a publish after the jump makes the next revision" test "$after_revision" = $((before_revision + 1))
got=$(sync "$before_revision")
say "sync reporting revision $before_revision: $got"
check "a screen holding the previous revision receives the new one" test "$(cut -d' ' -f2 <<<"$got")" = "$after_revision"
order=$(curl -fsS "$base/api/state" "${owner[@]}" |
  jq_py '" ".join("%d@%s" % (s["revision"], s["publishedAt"][11:19]) for s in j["buildings"][0]["history"] + [j["buildings"][0]["published"]])')
say "revisions with their publishedAt times, oldest first: $order"
reply=$(pair "$code2")
say "pairing with the code registered before the jump: ${reply:0:60}"
check "the pairing code registered before the jump still pairs" grep -q '"token"' <<<"$reply"

set_offset "-2940"
say "clock moved on 660 s (still 2940 s behind)"
status=$(failed_login 198.51.100.7)
say "sign-in attempt from the locked-out address: $status"
check "the lockout ends 10 minutes after the jump at the latest" test "$status" = 401

set_offset "+0"
say "clock set right again"
signed_in=$(curl -fsS "$base/api/session" "${first_owner[@]}" | jq_py 'j["signedIn"]')
check "the first session is still valid" test "$signed_in" = True
signed_in=$(curl -fsS "$base/api/session" "${owner[@]}" | jq_py 'j["signedIn"]')
check "the session made during the jump is still valid" test "$signed_in" = True
got=$(sync "$after_revision")
check "the screen still syncs" test "${got%% *}" = 200
reply=$(publish)
check "a publish after the clock is set right makes the next revision" \
  test "$(jq_py 'j["revision"]' <<<"${reply#* }")" = $((after_revision + 1))
if grep -qv 'Listening on\|Directory 0.1.0' "$work/server.log"; then
  say "server log:"
  grep -v 'Listening on\|Directory 0.1.0' "$work/server.log" | tail -n 10
fi
stop_server TERM
finish
