// The field tables of the records in model.h: their JSON keys in writing
// order. Include this wherever a model record is written or read; a record
// whose table is not in sight there fails to compile (json_record.h).
//
// Constant data only; usable from any thread.
#pragma once

#include "signage/json/json_record.h"
#include "signage/model/model.h"

namespace signage {

// A full specialisation of a variable template is not inline by itself; the keyword lets several
// source files include this header without a clash at link time. constexpr fixes the table at
// compile time, so it is ready before any start-up code runs.
template <>
inline constexpr auto kJsonTable<Tenant> = MakeJsonTable<Tenant>(JsonField<&Tenant::id>{"id"},
                                                                 JsonField<&Tenant::suite>{"suite"},
                                                                 JsonField<&Tenant::name>{"name"});

// Tables of nested records stand above those of the records that hold them, as Tenant's does here:
// a specialisation must be declared before the first use that would instantiate it.
template <>
inline constexpr auto kJsonTable<Directory> = MakeJsonTable<Directory>(
    JsonField<&Directory::title>{"title"}, JsonField<&Directory::timezone>{"timezone"},
    JsonField<&Directory::background>{"background"},
    JsonField<&Directory::foreground>{"foreground"},
    JsonField<&Directory::weather_label>{"weatherLabel"},
    JsonField<&Directory::latitude>{"latitude"}, JsonField<&Directory::longitude>{"longitude"},
    JsonField<&Directory::weather_enabled>{"weatherEnabled"},
    JsonField<&Directory::tenants>{"tenants"});

// No field is marked kOmitWhenAbsent, so a snapshot that was never published still has its keys; a
// reader knows it by revision 0, not by a missing key.
template <>
inline constexpr auto kJsonTable<Snapshot> = MakeJsonTable<Snapshot>(
    JsonField<&Snapshot::revision>{"revision"}, JsonField<&Snapshot::published_at>{"publishedAt"},
    JsonField<&Snapshot::directory>{"directory"});

// An absent history gives null and an empty one [], so a reader can tell them apart.
template <>
inline constexpr auto kJsonTable<Building> = MakeJsonTable<Building>(
    JsonField<&Building::id>{"id"}, JsonField<&Building::name>{"name"},
    JsonField<&Building::draft>{"draft"}, JsonField<&Building::draft_version>{"draftVersion"},
    JsonField<&Building::published>{"published"}, JsonField<&Building::history>{"history"});

// Moving an entry changes the bytes written but not their meaning, since JSON gives the order of
// an object's members no significance.
template <>
inline constexpr auto kJsonTable<Admin> =
    MakeJsonTable<Admin>(JsonField<&Admin::username>{"username"}, JsonField<&Admin::salt>{"salt"},
                         JsonField<&Admin::hash>{"hash"});

// Must stay above StoredDevice and DeviceView, whose tables name Device as their base.
template <>
inline constexpr auto kJsonTable<Device> = MakeJsonTable<Device>(
    JsonField<&Device::id>{"id"}, JsonField<&Device::name>{"name"},
    JsonField<&Device::building_id>{"buildingId"}, JsonField<&Device::pair_expires>{"pairExpires"},
    JsonField<&Device::revoked>{"revoked"}, JsonField<&Device::created_at>{"createdAt"});

// Lists only the two added members; a field added to Device's table comes in through JsonBase and
// lands before tokenHash.
template <>
inline constexpr auto kJsonTable<StoredDevice> = MakeJsonTable<StoredDevice>(
    JsonBase<Device>{}, JsonField<&StoredDevice::token_hash>{"tokenHash"},
    JsonField<&StoredDevice::pair_hash>{"pairHash"});

// lastSeen is the one key here that SyncRequest's table lacks, so its value cannot be copied from
// a player's report.
template <>
inline constexpr auto kJsonTable<DeviceStatus> = MakeJsonTable<DeviceStatus>(
    JsonField<&DeviceStatus::last_seen>{"lastSeen"}, JsonField<&DeviceStatus::revision>{"revision"},
    JsonField<&DeviceStatus::rendered_revision>{"renderedRevision"},
    JsonField<&DeviceStatus::renderer_seen>{"rendererSeen"},
    JsonField<&DeviceStatus::version>{"version"}, JsonField<&DeviceStatus::platform>{"platform"});

// status is a named field, not a second JsonBase, so its keys nest under it.
template <>
inline constexpr auto kJsonTable<DeviceView> =
    MakeJsonTable<DeviceView>(JsonBase<Device>{}, JsonField<&DeviceView::status>{"status"});

template <>
inline constexpr auto kJsonTable<State> = MakeJsonTable<State>(
    JsonField<&State::schema>{"schema"}, JsonField<&State::admin>{"admin", kOmitWhenAbsent},
    JsonField<&State::buildings>{"buildings"}, JsonField<&State::devices>{"devices"});

// The member behind temperature is an int64_t, so it holds whole degrees only, unlike the two
// coordinates, which are doubles.
template <>
inline constexpr auto kJsonTable<Weather> = MakeJsonTable<Weather>(
    JsonField<&Weather::temperature>{"temperature"}, JsonField<&Weather::unit>{"unit"},
    JsonField<&Weather::description>{"description"}, JsonField<&Weather::as_of>{"asOf"},
    JsonField<&Weather::valid_until>{"validUntil"}, JsonField<&Weather::latitude>{"latitude"},
    JsonField<&Weather::longitude>{"longitude"});

template <>
inline constexpr auto kJsonTable<PlayerConfig> = MakeJsonTable<PlayerConfig>(
    JsonField<&PlayerConfig::server>{"server"}, JsonField<&PlayerConfig::device_id>{"deviceId"},
    JsonField<&PlayerConfig::token>{"token"});

template <>
inline constexpr auto kJsonTable<PlayerCache> = MakeJsonTable<PlayerCache>(
    JsonField<&PlayerCache::snapshot>{"snapshot"}, JsonField<&PlayerCache::weather>{"weather"},
    JsonField<&PlayerCache::synced_at>{"syncedAt"});

// Server and player share this table, so a key renamed here changes for both at once, though not
// for a player built earlier.
template <>
inline constexpr auto kJsonTable<SyncRequest> = MakeJsonTable<SyncRequest>(
    JsonField<&SyncRequest::revision>{"revision"},
    JsonField<&SyncRequest::rendered_revision>{"renderedRevision"},
    JsonField<&SyncRequest::renderer_seen>{"rendererSeen"},
    JsonField<&SyncRequest::version>{"version"}, JsonField<&SyncRequest::platform>{"platform"});

// With both optionals absent the reply comes down to weather as null, pollSeconds and serverTime.
template <>
inline constexpr auto kJsonTable<SyncResponse> =
    MakeJsonTable<SyncResponse>(JsonField<&SyncResponse::snapshot>{"snapshot", kOmitWhenAbsent},
                                JsonField<&SyncResponse::weather>{"weather"},
                                JsonField<&SyncResponse::poll_seconds>{"pollSeconds"},
                                JsonField<&SyncResponse::server_time>{"serverTime"});

}  // namespace signage
