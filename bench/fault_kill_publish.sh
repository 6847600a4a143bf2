#!/usr/bin/env bash
# Fault run: the server killed with SIGKILL during a publish storm, $KILLS
# times (default 100), at the largest state.
#
# Each round starts `directory serve` on the data directory the previous
# round left, signs in, and publishes one building back to back (one request
# at a time), recording every acknowledged revision; at a random moment up to
# 1.5 s after the round's first acknowledged publish the server gets SIGKILL.
# Then state.json must parse and hold an acknowledged state: its published
# revision is the last acknowledged one, or the one after it when the kill
# fell between the file write and the reply (at most one publish is in
# flight). The next start must open the file.
# Leftover ".pending-" files (allowed after a kill, never read) are counted.
#
# Prints what it saw and ends with "fault_kill_publish: PASS" or "... FAIL".
# Usage: bash bench/fault_kill_publish.sh     (BUILD_DIR, KILLS may be set)
name=fault_kill_publish
source "$(dirname "$0")/fault_common.sh"
kills=${KILLS:-100}
password="kill-publish-password-$RANDOM$RANDOM"

data="$work/data"
"$build_dir/gen_state_tool" "$data" "$work" "$password" >/dev/null
read -r building version revision < <(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["buildings"][0]
print(b["id"], b["draftVersion"], b["published"]["revision"])' "$data/state.json")
say "state.json $(stat -c %s "$data/state.json") B; publishing building $building from revision $revision"

disk_revision() {  # prints "REVISION DRAFTVERSION" of the building on disk, or fails
  python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["buildings"]:
    if b["id"] == sys.argv[2]:
        print(b["published"]["revision"], b["draftVersion"])' "$data/state.json" "$building"
}

storm() {  # publishes until the server goes away; appends acknowledged revisions to $1
  local status
  for _ in $(seq 100000); do
    status=$(curl -sS -o "$work/publish.out" -w '%{http_code}' --max-time 10 -X POST \
      "$base/api/buildings/$building/publish" "${owner[@]}" --data "{\"version\":$version}" \
      2>/dev/null) || return 0
    [ "$status" = 200 ] || { echo "refused $status $(cat "$work/publish.out")" >>"$work/refused"; return 0; }
    sed -n 's/^{"revision":\([0-9]*\),.*/\1/p' "$work/publish.out" >>"$1"
  done
}

acked=$revision
rounds=0 same=0 ahead=0 total_publishes=0 start_failures=0 empty_rounds=0
for round in $(seq "$kills"); do
  if ! start_server "$data"; then
    start_failures=$((start_failures + 1))
    say "round $round: the server did not start: $(tail -n 2 "$work/server.log")"
    break
  fi
  if ! login "$password" "127.1.$((round / 250)).$((round % 250 + 1))"; then
    say "round $round: sign-in failed: $login_status"
    failures+=("sign-in in round $round")
    stop_server KILL
    break
  fi
  : >"$work/acked.$round"
  storm "$work/acked.$round" &
  storm_pid=$!
  bg_pids=("$storm_pid")
  # The kill falls at a random moment of the storm: 0 to 1.5 s after the
  # first acknowledged publish (waited for up to 60 s).
  for _ in $(seq 600); do
    [ ! -s "$work/acked.$round" ] || break
    kill -0 "$storm_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep "$((RANDOM % 2)).$((RANDOM % 10))"
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  wait "$storm_pid" 2>/dev/null || true
  bg_pids=()
  n=$(grep -c . "$work/acked.$round" || true)
  total_publishes=$((total_publishes + n))
  if [ "$n" = 0 ]; then empty_rounds=$((empty_rounds + 1)); else acked=$(tail -n 1 "$work/acked.$round"); fi
  if ! on_disk=$(disk_revision) || [ -z "$on_disk" ]; then
    say "round $round: state.json does not parse"
    failures+=("state.json unreadable after kill $round")
    break
  fi
  read -r disk disk_version <<<"$on_disk"
  if [ "$disk" = "$acked" ]; then
    same=$((same + 1))
  elif [ "$disk" = $((acked + 1)) ]; then
    ahead=$((ahead + 1))
  else
    say "round $round: last acknowledged revision $acked, on disk $disk"
    failures+=("round $round: disk revision $disk, acknowledged $acked")
  fi
  [ "$disk_version" = "$version" ] || failures+=("round $round: draftVersion $disk_version")
  acked=$disk  # what the next server starts from
  rounds=$round
  [ $((round % 10)) != 0 ] || say "round $round: $n publishes acknowledged, revision $disk on disk"
done

pending=$(find "$data" -name '.pending-*' | wc -l)
say "$rounds kills, $total_publishes acknowledged publishes in all"
say "state.json held the last acknowledged revision $same times and the unacknowledged next one $ahead times"
say "leftover .pending- files: $pending; refused publishes: $(grep -c . "$work/refused" 2>/dev/null || echo 0)"
check "all $kills rounds ran" test "$rounds" = "$kills"
check "every kill left an acknowledged state" test $((same + ahead)) = "$rounds"
check "the server started after every kill" test "$start_failures" = 0
check "no publish was refused" test ! -s "$work/refused"
check "every round acknowledged publishes before its kill" test "$empty_rounds" = 0
start_server "$data" && check "the server opens the final file" true ||
  check "the server opens the final file" false
stop_server TERM
finish
