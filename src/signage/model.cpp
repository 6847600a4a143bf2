// The field tables of the records in model.h: JSON keys in writing order.
#include "signage/model.h"

#include "signage/json.h"

namespace signage {

// Built on the first call and shared by later ones: the language runs the construction of a
// function-local static once, even when threads race to it. The member pointer picks the field at
// compile time and the string beside it is the JSON key, so renaming the C++ member leaves the
// JSON as it was, while editing the string changes the wire form.
template <>
const JsonRecord& JsonRecordOf<Tenant>() {
  static const JsonRecord kRecord =
      MakeJsonRecord<Tenant>(JsonField<&Tenant::id>{"id"}, JsonField<&Tenant::suite>{"suite"},
                             JsonField<&Tenant::name>{"name"});
  return kRecord;
}

// Members in snake_case get camelCase keys, weather_label becoming weatherLabel, so the key is
// spelled out beside the member rather than derived from it.
template <>
const JsonRecord& JsonRecordOf<Directory>() {
  static const JsonRecord kRecord = MakeJsonRecord<Directory>(
      JsonField<&Directory::title>{"title"}, JsonField<&Directory::timezone>{"timezone"},
      JsonField<&Directory::background>{"background"},
      JsonField<&Directory::foreground>{"foreground"},
      JsonField<&Directory::weather_label>{"weatherLabel"},
      JsonField<&Directory::latitude>{"latitude"}, JsonField<&Directory::longitude>{"longitude"},
      JsonField<&Directory::weather_enabled>{"weatherEnabled"},
      JsonField<&Directory::tenants>{"tenants"});
  return kRecord;
}

// directory is a record under a key of its own; its fields are not merged into this object as
// JsonBase merges those of a base.
template <>
const JsonRecord& JsonRecordOf<Snapshot>() {
  static const JsonRecord kRecord = MakeJsonRecord<Snapshot>(
      JsonField<&Snapshot::revision>{"revision"}, JsonField<&Snapshot::published_at>{"publishedAt"},
      JsonField<&Snapshot::directory>{"directory"});
  return kRecord;
}

// draft is a Directory but published is a Snapshot, so the two titles sit at different depths:
// draft.title and published.directory.title.
template <>
const JsonRecord& JsonRecordOf<Building>() {
  static const JsonRecord kRecord = MakeJsonRecord<Building>(
      JsonField<&Building::id>{"id"}, JsonField<&Building::name>{"name"},
      JsonField<&Building::draft>{"draft"}, JsonField<&Building::draft_version>{"draftVersion"},
      JsonField<&Building::published>{"published"}, JsonField<&Building::history>{"history"});
  return kRecord;
}

// salt and hash are ordinary fields here, so writing a State that holds an admin writes them too.
template <>
const JsonRecord& JsonRecordOf<Admin>() {
  static const JsonRecord kRecord =
      MakeJsonRecord<Admin>(JsonField<&Admin::username>{"username"},
                            JsonField<&Admin::salt>{"salt"}, JsonField<&Admin::hash>{"hash"});
  return kRecord;
}

// The token and pairing hashes have no entry here; they belong to StoredDevice's table, so the
// JSON of a plain Device does not carry them.
template <>
const JsonRecord& JsonRecordOf<Device>() {
  static const JsonRecord kRecord = MakeJsonRecord<Device>(
      JsonField<&Device::id>{"id"}, JsonField<&Device::name>{"name"},
      JsonField<&Device::building_id>{"buildingId"},
      JsonField<&Device::pair_expires>{"pairExpires"}, JsonField<&Device::revoked>{"revoked"},
      JsonField<&Device::created_at>{"createdAt"});
  return kRecord;
}

// JsonBase stands first to put the Device keys ahead of the two hashes.
template <>
const JsonRecord& JsonRecordOf<StoredDevice>() {
  static const JsonRecord kRecord = MakeJsonRecord<StoredDevice>(
      JsonBase<Device>{}, JsonField<&StoredDevice::token_hash>{"tokenHash"},
      JsonField<&StoredDevice::pair_hash>{"pairHash"});
  return kRecord;
}

// Apart from lastSeen, the keys and their order match SyncRequest's table, but a key renamed in
// one does not follow in the other.
template <>
const JsonRecord& JsonRecordOf<DeviceStatus>() {
  static const JsonRecord kRecord = MakeJsonRecord<DeviceStatus>(
      JsonField<&DeviceStatus::last_seen>{"lastSeen"},
      JsonField<&DeviceStatus::revision>{"revision"},
      JsonField<&DeviceStatus::rendered_revision>{"renderedRevision"},
      JsonField<&DeviceStatus::renderer_seen>{"rendererSeen"},
      JsonField<&DeviceStatus::version>{"version"}, JsonField<&DeviceStatus::platform>{"platform"});
  return kRecord;
}

// status stays an object of its own, which keeps its revision and version apart from the keys of
// the screen itself.
template <>
const JsonRecord& JsonRecordOf<DeviceView>() {
  static const JsonRecord kRecord =
      MakeJsonRecord<DeviceView>(JsonBase<Device>{}, JsonField<&DeviceView::status>{"status"});
  return kRecord;
}

// admin alone carries kOmitWhenAbsent: without an admin the key is missing, whereas buildings and
// devices keep their keys and are null when absent.
template <>
const JsonRecord& JsonRecordOf<State>() {
  static const JsonRecord kRecord = MakeJsonRecord<State>(
      JsonField<&State::schema>{"schema"}, JsonField<&State::admin>{"admin", kOmitWhenAbsent},
      JsonField<&State::buildings>{"buildings"}, JsonField<&State::devices>{"devices"});
  return kRecord;
}

// The latitude and longitude keys are spelled as in Directory's table, yet the entries are
// separate and change separately.
template <>
const JsonRecord& JsonRecordOf<Weather>() {
  static const JsonRecord kRecord = MakeJsonRecord<Weather>(
      JsonField<&Weather::temperature>{"temperature"}, JsonField<&Weather::unit>{"unit"},
      JsonField<&Weather::description>{"description"}, JsonField<&Weather::as_of>{"asOf"},
      JsonField<&Weather::valid_until>{"validUntil"}, JsonField<&Weather::latitude>{"latitude"},
      JsonField<&Weather::longitude>{"longitude"});
  return kRecord;
}

template <>
const JsonRecord& JsonRecordOf<PlayerConfig>() {
  static const JsonRecord kRecord = MakeJsonRecord<PlayerConfig>(
      JsonField<&PlayerConfig::server>{"server"}, JsonField<&PlayerConfig::device_id>{"deviceId"},
      JsonField<&PlayerConfig::token>{"token"});
  return kRecord;
}

// Neither optional member carries kOmitWhenAbsent, so a cache with nothing in it still has both
// keys.
template <>
const JsonRecord& JsonRecordOf<PlayerCache>() {
  static const JsonRecord kRecord = MakeJsonRecord<PlayerCache>(
      JsonField<&PlayerCache::snapshot>{"snapshot"}, JsonField<&PlayerCache::weather>{"weather"},
      JsonField<&PlayerCache::synced_at>{"syncedAt"});
  return kRecord;
}

template <>
const JsonRecord& JsonRecordOf<SyncRequest>() {
  static const JsonRecord kRecord = MakeJsonRecord<SyncRequest>(
      JsonField<&SyncRequest::revision>{"revision"},
      JsonField<&SyncRequest::rendered_revision>{"renderedRevision"},
      JsonField<&SyncRequest::renderer_seen>{"rendererSeen"},
      JsonField<&SyncRequest::version>{"version"}, JsonField<&SyncRequest::platform>{"platform"});
  return kRecord;
}

// A missing snapshot key and a null weather are the two forms of absence that a reader of this
// reply must accept.
template <>
const JsonRecord& JsonRecordOf<SyncResponse>() {
  static const JsonRecord kRecord =
      MakeJsonRecord<SyncResponse>(JsonField<&SyncResponse::snapshot>{"snapshot", kOmitWhenAbsent},
                                   JsonField<&SyncResponse::weather>{"weather"},
                                   JsonField<&SyncResponse::poll_seconds>{"pollSeconds"},
                                   JsonField<&SyncResponse::server_time>{"serverTime"});
  return kRecord;
}

}  // namespace signage
