// The owner's editing endpoints: the state reply, new buildings, draft saves,
// publishing and restoring from history.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "signage/base/product.h"
#include "signage/base/text.h"
#include "signage/http/json_reply.h"
#include "signage/model/model_json.h"
#include "signage/model/validate.h"
#include "signage/platform/tokens.h"
#include "signage/server/handlers.h"

namespace signage {
namespace {

// Checked with >= before appending, so the twentieth building is accepted and the twenty-first
// refused.
constexpr std::size_t kMaxBuildings = 20;
// Compared with the size in bytes after trimming; a name of exactly 64 bytes passes.
constexpr std::size_t kMaxBuildingNameBytes = 64;
// Earlier publications kept for restore. The current one lives in published and is not counted
// here.
constexpr std::size_t kMaxHistory = 30;
constexpr std::string_view kNotFound = "Building not found.";

struct NewBuildingRequest {
  std::string name;
};

// version is the draft_version the editor started from, and directory replaces the whole draft,
// not parts of it. freshBuilding starts drafts at 1, so the default 0 does not match a new
// building.
struct SaveRequest {
  int64_t version = 0;
  Directory directory;
};

struct PublishRequest {
  int64_t version = 0;
};

// revision names the published version to copy from, version the draft it will overwrite. The two
// count independently: publishing raises the first, saving and restoring raise the second.
struct RestoreRequest {
  int64_t revision = 0;
  int64_t version = 0;
};

struct IdReply {
  std::string id;
};

struct VersionReply {
  int64_t version = 0;
};

// A building as newBuilding makes it: unpublished, with a draft that still
// needs tenants before it can be published.
Building freshBuilding(std::string id, std::string name) {
  Building b;
  b.id = std::move(id);
  // Made before name is moved into b.name on the next line; in the other order the title would
  // come from a moved-from string.
  b.draft.title = ToUpper(name);
  b.name = std::move(name);
  b.draft.timezone = "America/Chicago";
  b.draft.background = "#4f7345";
  b.draft.foreground = "#d4ecc8";
  b.draft.tenants.emplace();
  b.draft_version = 1;
  // Revision 0 stands for never published: publish archives nothing for it, and createDevice
  // refuses to register a screen while it lasts.
  b.published = Snapshot{};  // revision 0, zero time, tenants absent
  b.history.emplace();
  return b;
}

// The building with id in st, or the not-found error.
Result<Building*> lookup(State& st, std::string_view id) {
  // The pointer leads into st, so use it only inside the update callback that was given st.
  Building* b = findBuilding(st, id);
  if (b == nullptr) return Error::NotFound(std::string(kNotFound));
  return b;
}

}  // namespace

// These tables stand outside the unnamed namespace because an explicit specialisation must be
// declared in a namespace that encloses its primary template.
template <>
inline constexpr auto kJsonTable<NewBuildingRequest> =
    MakeJsonTable<NewBuildingRequest>(JsonField<&NewBuildingRequest::name>{"name"});

template <>
inline constexpr auto kJsonTable<SaveRequest> = MakeJsonTable<SaveRequest>(
    JsonField<&SaveRequest::directory>{"directory"}, JsonField<&SaveRequest::version>{"version"});

template <>
inline constexpr auto kJsonTable<PublishRequest> =
    MakeJsonTable<PublishRequest>(JsonField<&PublishRequest::version>{"version"});

template <>
inline constexpr auto kJsonTable<RestoreRequest> =
    MakeJsonTable<RestoreRequest>(JsonField<&RestoreRequest::revision>{"revision"},
                                  JsonField<&RestoreRequest::version>{"version"});

template <>
inline constexpr auto kJsonTable<IdReply> = MakeJsonTable<IdReply>(JsonField<&IdReply::id>{"id"});

template <>
inline constexpr auto kJsonTable<VersionReply> =
    MakeJsonTable<VersionReply>(JsonField<&VersionReply::version>{"version"});

http::Response getState(const http::Request& req, StateEncodings& encodings,
                        const StatusTable& status, const WeatherTable& weather,
                        const LiveUpdates& live) {
  // Any other value of history, or none at all, gives the complete form.
  const BuildingsForm form = http::queryValue(req.query, "history") == "0"
                                 ? BuildingsForm::kWithoutHistory
                                 : BuildingsForm::kComplete;
  // The cursor first: a console that follows the events from it misses no
  // change, and one already in this state comes again, harmlessly.
  const std::string cursor = live.Cursor();
  const Result<std::shared_ptr<const EncodedBuildings>> encoded = encodings.Buildings(form);
  if (!encoded) return http::problem(500, "Internal error.");
  // A reference into what encoded owns, so encoded has to stay in scope until the last use of
  // state.
  const State& state = *(*encoded)->state;

  // Copies taken after the state, each at one instant: no table lock is held
  // while the text is written.
  const std::map<std::string, DeviceStatus> reports = status.All();
  const std::map<std::string, Weather> forecasts = weather.All();
  const std::set<std::string> live_screens = live.LiveScreens();

  std::vector<LiveDeviceView> devices;
  if (state.devices) {
    devices.reserve(state.devices->size());
    for (const StoredDevice& d : *state.devices) {
      // A screen that has no report yet is still listed, with nullopt for its status.
      const auto report = reports.find(d.id);
      devices.push_back(liveDeviceView(
          d, report == reports.end() ? std::nullopt : std::optional<DeviceStatus>(report->second),
          live_screens.contains(d.id)));
    }
  }
  // Members in ascending byte order of their names. The buildings, nearly
  // all of the text, are spliced in as encoded once per state.
  JsonWriter w;
  // An estimate that spares regrowing the buffer: with 10 devices it is the buildings' text plus
  // 5120 plus 4096 bytes.
  w.Reserve((*encoded)->text.size() + 512 * devices.size() + 4096);
  w.BeginObject();
  w.Key("buildings");
  w.Raw((*encoded)->text);
  w.Key("devices");
  WriteJsonValue(w, devices);
  w.Key("version");
  w.String(kVersion);
  w.Key("weather");
  WriteJsonValue(w, forecasts);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  if (!text) return http::problem(500, "Internal error.");
  http::Response reply = http::jsonReply(200, std::move(*text));
  reply.headers.Set("X-Events-Cursor", cursor);
  return reply;
}

http::Response getBuilding(const http::Request& req, const Store& store) {
  // Kept until the reply is written, since b points into this state. Later updates do not disturb
  // the read.
  const std::shared_ptr<const State> state = store.View();
  const Building* b = findBuilding(*state, req.PathParam("id"));
  if (b == nullptr) return http::problem(404, std::string(kNotFound));
  Result<std::string> text = WriteJson(*b);
  if (!text) return http::problem(500, "Internal error.");
  return http::jsonReply(200, std::move(*text));
}

http::Response newBuilding(const http::Request& req, Store& store) {
  NewBuildingRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  std::string name(TrimSpace(in.name));
  if (name.empty() || name.size() > kMaxBuildingNameBytes) {
    return http::problem(400, "Enter a building name (up to 64 characters).");
  }
  // The id is copied out before the update because the reply needs it after the callback has run.
  Building fresh = freshBuilding(token(8), std::move(name));
  const std::string id = fresh.id;
  Status s = store.Update([&](State& st) -> Status {
    if (!st.buildings) st.buildings.emplace();
    // Counted inside the update, so two requests arriving together cannot both take the last
    // place.
    if (st.buildings->size() >= kMaxBuildings) {
      return Error::Conflict("The installation supports up to 20 buildings.");
    }
    st.buildings->push_back(fresh);
    return {};
  });
  if (!s) return http::problem(400, s.error().message());
  return http::jsonOut(201, IdReply{id});
}

// Saves by optimistic locking: the draft is replaced only if nobody changed it since the editor
// loaded it. With the draft at 4, two editors may both send version 4; the first save makes it 5,
// and the second is refused instead of overwriting the first.
http::Response saveDraft(const http::Request& req, Store& store) {
  SaveRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  // Checked before the update, so an invalid directory never reaches the store.
  if (Status v = Validate(in.directory); !v) return http::problem(400, v.error().message());
  const std::string_view id = req.PathParam("id");
  Status s = store.Update([&](State& st) -> Status {
    Result<Building*> b = lookup(st, id);
    if (!b) return b.error();
    if ((*b)->draft_version != in.version) {
      return Error::Conflict("Another editor changed this draft. Reload before saving.");
    }
    (*b)->draft = in.directory;
    ++(*b)->draft_version;
    return {};
  });
  if (!s) return http::problem(409, s.error().message());
  // Equal to the stored draft_version, as the update succeeds only when in.version matched before
  // the increment. The editor sends this number with its next save.
  return http::jsonOut(200, VersionReply{in.version + 1});
}

// Turns the draft into the next published revision and moves the one it replaces into the history.
// The draft and its draft_version stay as they are, so publishing again with the same version is
// accepted and makes a further revision.
http::Response publish(const http::Request& req, Store& store, const Clock& clock) {
  PublishRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  const std::string_view id = req.PathParam("id");
  Snapshot made;
  Status s = store.Update([&](State& st) -> Status {
    Result<Building*> found = lookup(st, id);
    if (!found) return found.error();
    Building& b = **found;
    if (b.draft_version != in.version) {
      return Error::Conflict("The draft changed. Reload before publishing.");
    }
    // The stored draft is checked again because it need not have come through saveDraft:
    // freshBuilding and restore write drafts too.
    if (Status v = Validate(b.draft); !v) return v.error();
    // Read before published is moved into the history. From revision 4, the old snapshot is
    // archived as 4 and the new one becomes 5; from 0, nothing is archived and the new one becomes
    // 1.
    const int64_t previous = b.published.revision;
    // A history read as null stays null until a snapshot goes into it.
    if (previous > 0) {
      if (!b.history) b.history.emplace();
      b.history->push_back(std::move(b.published));
      // Trims from the front, where the oldest snapshots are. A full history of 30 grows to 31 and
      // loses one; a stored history of 35 grows to 36 and loses six.
      if (b.history->size() > kMaxHistory) {
        b.history->erase(b.history->begin(),
                         b.history->begin() + (b.history->size() - kMaxHistory));
      }
    }
    // Stamped under the store lock, so later revisions never carry earlier times.
    b.published = Snapshot{previous + 1, clock.Now().Utc(), b.draft};
    // Copied out for the reply, which is written after the update, when b is no longer ours to
    // read.
    made = b.published;
    return {};
  });
  if (!s) return http::problem(409, s.error().message());
  return http::jsonOut(200, made);
}

// Copies a published version back into the draft. What the screens show does not change until the
// next publish, which gives the restored content a new revision number.
http::Response restore(const http::Request& req, Store& store) {
  RestoreRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  const std::string_view id = req.PathParam("id");
  Status s = store.Update([&](State& st) -> Status {
    Result<Building*> found = lookup(st, id);
    if (!found) return found.error();
    Building& b = **found;
    if (b.draft_version != in.version) {
      return Error::Conflict("The draft changed. Reload before restoring.");
    }
    // Stays null when nothing matches, which includes a revision of 0 or less: the snapshot of a
    // building never published must not become a draft.
    const Snapshot* source = nullptr;
    if (in.revision > 0) {
      if (b.history) {
        auto it = std::find_if(b.history->begin(), b.history->end(),
                               [&](const Snapshot& h) { return h.revision == in.revision; });
        if (it != b.history->end()) source = &*it;
      }
      // The current publication is not in the history, so it is tried separately. With revision 7
      // published and 1 to 6 archived, 3 comes from the history and 7 from here; restoring 7
      // discards the draft's later edits.
      if (source == nullptr && b.published.revision == in.revision) source = &b.published;
    }
    if (source == nullptr) return Error::NotFound("Published version not found.");
    b.draft = source->directory;
    // Raised as a save would raise it, so an editor still holding the old draft gets a conflict
    // instead of undoing the restore.
    ++b.draft_version;
    return {};
  });
  if (!s) return http::problem(409, s.error().message());
  return http::okReply();
}

}  // namespace signage
