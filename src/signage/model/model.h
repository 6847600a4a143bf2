// The records that server, player and pages exchange.
//
// Plain value types with no behaviour of their own; their JSON forms (member
// names, order, which members are left out) are stated once, in the field
// tables of model_json.h. A list that may be absent is a
// std::optional<std::vector<T>>: absent is written null, empty is written [],
// and the difference survives every copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/time.h"

namespace signage {

// One row of a building directory.
struct Tenant {
  std::string id;
  std::string suite;
  std::string name;
  friend bool operator==(const Tenant&, const Tenant&) = default;
};

// The content of one building's lobby screen.
struct Directory {
  std::string title;
  std::string timezone;
  std::string background;
  std::string foreground;
  std::string weather_label;
  double latitude = 0;
  double longitude = 0;
  bool weather_enabled = false;
  std::optional<std::vector<Tenant>> tenants;
  friend bool operator==(const Directory&, const Directory&) = default;
};

// One published revision of a directory; revision 0 means never published.
struct Snapshot {
  int64_t revision = 0;
  Time published_at;
  Directory directory;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Building {
  std::string id;
  std::string name;
  Directory draft;
  int64_t draft_version = 0;
  Snapshot published;
  std::optional<std::vector<Snapshot>> history;
  friend bool operator==(const Building&, const Building&) = default;
};

// The single owner account.
struct Admin {
  std::string username;
  std::string salt;
  std::string hash;
  friend bool operator==(const Admin&, const Admin&) = default;
};

// A screen as the owner's console sees it.
struct Device {
  std::string id;
  std::string name;
  std::string building_id;
  Time pair_expires;
  bool revoked = false;
  Time created_at;
  friend bool operator==(const Device&, const Device&) = default;
};

// A screen as the state file holds it: the Device members, then the hashes.
struct StoredDevice : Device {
  std::string token_hash;
  std::string pair_hash;
  friend bool operator==(const StoredDevice&, const StoredDevice&) = default;
};

// What a player last reported about itself; kept in the server's memory only.
struct DeviceStatus {
  Time last_seen;  // its last sync or long wait
  int64_t revision = 0;
  int64_t rendered_revision = 0;
  Time renderer_seen;
  std::string version;
  std::string platform;
  // When its last sync came, which told every member above but last_seen;
  // zero when only a wait has been heard. Not shown in the console.
  Time synced;
  // When the server first heard renderer_seen's value, on the server's own
  // clock (the player's may be off); zero without a render. Not shown.
  Time render_heard;
  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// The console form of a screen: the Device members, then its live status.
struct DeviceView : Device {
  DeviceStatus status;
  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// Everything the server persists in state.json.
struct State {
  int64_t schema = 0;
  std::optional<Admin> admin;  // left out of the JSON while absent
  std::optional<std::vector<Building>> buildings;
  std::optional<std::vector<StoredDevice>> devices;
  friend bool operator==(const State&, const State&) = default;
};

// The current hourly forecast period for one building.
struct Weather {
  int64_t temperature = 0;
  std::string unit;
  std::string description;
  Time as_of;
  Time valid_until;
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const Weather&, const Weather&) = default;
};

// The player's credentials: player.json.
struct PlayerConfig {
  std::string server;
  std::string device_id;
  std::string token;
  friend bool operator==(const PlayerConfig&, const PlayerConfig&) = default;
};

// What the player keeps for playback: cache.json.
struct PlayerCache {
  std::optional<Snapshot> snapshot;
  std::optional<Weather> weather;
  Time synced_at;
  friend bool operator==(const PlayerCache&, const PlayerCache&) = default;
};

// The body of a player's sync call.
struct SyncRequest {
  int64_t revision = 0;
  int64_t rendered_revision = 0;
  Time renderer_seen;
  std::string version;
  std::string platform;
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

// The server's reply to a sync call.
struct SyncResponse {
  std::optional<Snapshot> snapshot;  // left out of the JSON while absent
  std::optional<Weather> weather;
  int64_t poll_seconds = 0;
  Time server_time;
  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

}  // namespace signage
