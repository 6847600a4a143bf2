#!/usr/bin/env bash
# Fault run: the disk fills up while the owner saves.
#
# Mounts a 2 MB tmpfs on the server's data directory (skips, with a message
# and status 0, where mounting is not allowed), starts `directory serve`,
# creates the owner, then fills the file system with a filler file and has
# the owner save and publish twice: with no space at all, and with room for
# only part of the state file. Each refused change must answer an error
# reply naming the write failure, leave the server's state and state.json
# exactly as they were and leave no ".pending-" file; reads must go on
# working. After the filler is removed a save and a publish succeed, and a
# restarted server holds exactly the acknowledged changes.
#
# Prints what it saw and ends with "fault_disk_full: PASS" or "... FAIL".
# Usage: sudo bash bench/fault_disk_full.sh        (BUILD_DIR may be set)
name=fault_disk_full
source "$(dirname "$0")/fault_common.sh"
password="disk-full-password-$RANDOM$RANDOM"

mount_data 2m

start_with_owner "$password"
revision=$(jq_py 'j["buildings"][0]["published"]["revision"]' <"$work/state0.json")
say "state.json $(stat -c %s "$data/state.json") B on a $(df -k --output=size "$data" | tail -n 1 | tr -d ' ') kB tmpfs"

# fill [KEEP_BYTES]: fills the file system, then frees KEEP_BYTES again.
fill() {
  dd if=/dev/zero of="$data/filler" bs=4096 status=none 2>/dev/null || true
  [ "${1:-0}" = 0 ] || truncate -s "-$1" "$data/filler"
  sync
}

refused_round() {  # label, bytes left free
  local label=$1 before after reply status state
  fill "$2"
  say "$label: $(df -k --output=avail "$data" | tail -n 1 | tr -d ' ') kB free"
  before=$(sha256sum <"$data/state.json")
  reply=$(api POST "/api/buildings/$building/save" "$(save_body "$work/building.json" "Full disk $2" "$version")")
  say "  save answered: $reply"
  status=${reply%% *}
  check "$label: the save is refused with 409" test "$status" = 409
  check "$label: the refusal names the write failure" grep -qi 'space\|write\|sync' <<<"$reply"
  reply=$(api POST "/api/buildings/$building/publish" "{\"version\":$version}")
  say "  publish answered: $reply"
  check "$label: the publish is refused with 409" test "${reply%% *}" = 409
  after=$(sha256sum <"$data/state.json")
  check "$label: state.json is unchanged" test "$before" = "$after"
  check "$label: no .pending- file is left" test -z "$(find "$data" -name '.pending-*')"
  state=$(curl -fsS "$base/api/state" "${owner[@]}") || state=""
  check "$label: reads still work" test -n "$state"
  check "$label: the server's draftVersion and revision are unchanged" test \
    "$(jq_py '(j["buildings"][0]["draftVersion"], j["buildings"][0]["published"]["revision"])' <<<"$state")" \
    = "($version, $revision)"
  check "$label: the server is alive" curl -fsS -o /dev/null "$base/healthz"
  rm -f "$data/filler"
}

refused_round "no space at all" 0
refused_round "room for part of the file" 4096

reply=$(api POST "/api/buildings/$building/save" "$(save_body "$work/building.json" "After the full disk" "$version")")
say "space freed: save answered $reply"
check "a save succeeds once space is free" test "${reply%% *}" = 200
version=$((version + 1))
reply=$(api POST "/api/buildings/$building/publish" "{\"version\":$version}")
say "publish answered ${reply:0:60}..."
check "a publish succeeds once space is free" test "${reply%% *}" = 200
revision=$((revision + 1))

stop_server TERM
start_server "$data" || { say "FAIL: the server did not start again"; exit 1; }
login "$password"
restarted=$(curl -fsS "$base/api/state" "${owner[@]}" |
  jq_py '(j["buildings"][0]["draftVersion"], j["buildings"][0]["published"]["revision"], j["buildings"][0]["draft"]["title"])')
say "after a restart: (draftVersion, revision, title) = $restarted"
check "a restarted server holds exactly the acknowledged changes" test \
  "$restarted" = "($version, $revision, 'After the full disk')"
stop_server TERM
finish
