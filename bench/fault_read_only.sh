#!/usr/bin/env bash
# Fault run: the data directory becomes read-only while the server runs.
#
# Mounts a tmpfs on the server's data directory (skips, with a message and
# status 0, where mounting is not allowed), starts `directory serve`, creates
# the owner, saves and publishes once, registers and pairs a screen, then
# remounts the directory read-only and checks that:
#   - a save, a publish and a screen registration are refused with an error
#     reply naming the failed write, and the server's state is unchanged;
#   - reads go on: the state reply, the session, a screen's sync, a new
#     sign-in (sessions live in memory);
#   - after remounting read-write the next save succeeds, and a restarted
#     server holds every acknowledged change and nothing else.
# Prints what it saw and ends with "fault_read_only: PASS" or "... FAIL".
# Usage: sudo bash bench/fault_read_only.sh        (BUILD_DIR may be set)
name=fault_read_only
source "$(dirname "$0")/fault_common.sh"
password="read-only-password-$RANDOM$RANDOM"

mount_data 8m

start_with_owner "$password"

reply=$(api POST "/api/buildings/$building/save" "$(save_body "$work/building.json" "Before read-only" "$version")")
check "a save before the fault succeeds" test "${reply%% *}" = 200
version=$((version + 1))
reply=$(api POST "/api/buildings/$building/publish" "{\"version\":$version}")
check "a publish before the fault succeeds" test "${reply%% *}" = 200
revision=$(jq_py 'j["revision"]' <<<"${reply#* }")
code=$(api POST /api/devices "{\"buildingId\":\"$building\",\"name\":\"Lobby\"}" |
  sed -n 's/.*"code":"\([0-9A-F]*\)".*/\1/p')
token=$(curl -fsS -X POST "$base/api/player/pair" -H 'Content-Type: application/json' \
  --data "{\"code\":\"$code\"}" | jq_py 'j["token"]')
sync_status() {
  curl -sS -o /dev/null -w '%{http_code}' -X POST "$base/api/player/sync" \
    -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
    --data "{\"revision\":0,\"renderedRevision\":0,\"version\":\"0.1.0\",\"platform\":\"windows\"}"
}
check "a paired screen syncs before the fault" test "$(sync_status)" = 200
before=$(sha256sum <"$data/state.json")

mount -o remount,ro "$data"
say "data directory remounted read-only"
reply=$(api POST "/api/buildings/$building/save" "$(save_body "$work/building.json" "While read-only" "$version")")
say "  save answered: $reply"
check "read-only: the save is refused with 409" test "${reply%% *}" = 409
check "read-only: the refusal names the failed write" grep -qi 'read-only\|permission\|write\|create' <<<"$reply"
reply=$(api POST "/api/buildings/$building/publish" "{\"version\":$version}")
say "  publish answered: $reply"
check "read-only: the publish is refused with 409" test "${reply%% *}" = 409
reply=$(api POST /api/devices "{\"buildingId\":\"$building\",\"name\":\"Second\"}")
say "  screen registration answered: $reply"
check "read-only: a screen registration is refused with 400" test "${reply%% *}" = 400
state=$(curl -fsS "$base/api/state" "${owner[@]}") || state=""
check "read-only: the state reply still works" test -n "$state"
check "read-only: draftVersion, revision and screen count are unchanged" test \
  "$(jq_py '(j["buildings"][0]["draftVersion"], j["buildings"][0]["published"]["revision"], len(j["devices"]))' <<<"$state")" \
  = "($version, $revision, 1)"
check "read-only: a screen still syncs" test "$(sync_status)" = 200
saved_owner=("${owner[@]}")
check "read-only: a new sign-in works" login "$password" 127.0.0.2
owner=("${saved_owner[@]}")
check "read-only: state.json is unchanged" test "$before" = "$(sha256sum <"$data/state.json")"

mount -o remount,rw "$data"
say "data directory remounted read-write"
reply=$(api POST "/api/buildings/$building/save" "$(save_body "$work/building.json" "After read-only" "$version")")
say "  save answered: $reply"
check "read-write again: the save succeeds" test "${reply%% *}" = 200
version=$((version + 1))
check "no .pending- file is left" test -z "$(find "$data" -name '.pending-*')"

stop_server TERM
start_server "$data" || { say "FAIL: the server did not start again"; exit 1; }
login "$password"
restarted=$(curl -fsS "$base/api/state" "${owner[@]}" |
  jq_py '(j["buildings"][0]["draftVersion"], j["buildings"][0]["published"]["revision"], j["buildings"][0]["draft"]["title"], len(j["devices"]))')
say "after a restart: (draftVersion, revision, title, screens) = $restarted"
check "a restarted server holds exactly the acknowledged changes" test \
  "$restarted" = "($version, $revision, 'After read-only', 1)"
check "the paired screen still syncs after the restart" test "$(sync_status)" = 200
stop_server TERM
finish
