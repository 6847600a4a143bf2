// The screen endpoints: registration with a one-time pairing code,
// revocation, pairing, the players' periodic sync and their waits for news.
// Registration, revocation and pairing are one Store::Update each; sync and
// wait only read the encoded current state and hand the rest to the live
// path (LiveUpdates).
#include <algorithm>
#include <chrono>

#include "signage/base/text.h"
#include "signage/http/json_reply.h"
#include "signage/model/model_json.h"
#include "signage/model/pairing.h"
#include "signage/platform/tokens.h"
#include "signage/server/handlers.h"

namespace signage {
namespace {

// Compared with the number of stored entries, revoked ones included, since revokeDevice keeps the
// record.
constexpr std::size_t kMaxDevices = 200;
constexpr std::size_t kMaxDeviceNameBytes = 80;
// The length of token(32), which writes two characters for each unit asked for. Change it together
// with the call in pair, or presentedScreen refuses every newly paired screen.
constexpr std::size_t kScreenTokenChars = 64;
constexpr std::size_t kMaxPlayerDetailBytes = 40;
constexpr int kPairAttempts = 20;
// Sent to the player as pollSeconds: five minutes between syncs.
constexpr int64_t kPollSeconds = 300;
// The end is exclusive: a code made at 10:00 is accepted until just before 10:15.
constexpr std::chrono::minutes kPairValidity{15};
constexpr std::string_view kBuildingGone = "Building not found.";

struct CreateDeviceRequest {
  std::string building_id;
  std::string name;
};

// Members in ascending byte order of their names.
struct CreateDeviceReply {
  std::string code;
  Time expires;
  std::string id;
  std::string server;
};

// The body of a wait: the published revision the player holds.
struct WaitBody {
  int64_t revision = 0;
};

// The code as the player typed it, reduced to the form that was hashed at
// registration: trimmed, without hyphens, upper-case.
std::string normaliseCode(std::string_view typed) {
  // " ab12-cd34-ef56 " becomes "AB12CD34EF56". createDevice hashes its code in upper case and
  // without hyphens, so both sides must keep to this form or no code would match. Spaces inside
  // the code are not removed.
  std::string code(TrimSpace(typed));
  std::erase(code, '-');
  return ToUpper(code);
}

}  // namespace

// Finds the screen whose token the request bears, returning nullopt on success and the refusal
// otherwise. On success out.screen points into out.encoded, so the caller must keep out whole for
// as long as it uses the screen. After a refusal out may be partly filled and out.screen must not
// be used.
std::optional<http::Response> presentedScreen(const http::Request& req, StateEncodings& encodings,
                                              PresentedScreen& out) {
  const std::string presented = bearer(req);
  // A missing token or one of the wrong length ends here, before the state is encoded or anything
  // is hashed.
  if (presented.size() != kScreenTokenChars) {
    return http::problem(401, "Screen authorization required.");
  }
  Result<std::shared_ptr<const EncodedState>> encoded = encodings.Current();
  if (!encoded) return http::problem(500, "Internal error.");
  out.encoded = std::move(*encoded);
  out.token_hash = hashToken(presented);
  // The map is keyed by the token's hash, the form in which pair stores it. A token replaced by a
  // later pairing, or cleared by revocation, is therefore simply not found.
  const auto screen = out.encoded->screens.find(out.token_hash);
  if (screen == out.encoded->screens.end()) {
    return http::problem(403, "Screen authorization was revoked or is invalid.");
  }
  out.screen = &screen->second;
  return std::nullopt;
}

template <>
inline constexpr auto kJsonTable<CreateDeviceRequest> =
    MakeJsonTable<CreateDeviceRequest>(JsonField<&CreateDeviceRequest::building_id>{"buildingId"},
                                       JsonField<&CreateDeviceRequest::name>{"name"});

template <>
inline constexpr auto kJsonTable<WaitBody> = MakeJsonTable<WaitBody>(JsonField<&WaitBody::revision>{
    "revision"});

template <>
inline constexpr auto kJsonTable<CreateDeviceReply> = MakeJsonTable<CreateDeviceReply>(
    JsonField<&CreateDeviceReply::code>{"code"}, JsonField<&CreateDeviceReply::expires>{"expires"},
    JsonField<&CreateDeviceReply::id>{"id"}, JsonField<&CreateDeviceReply::server>{"server"});

// Registers a screen that cannot sync yet: it has a pairing code but no token. The code leaves in
// this reply alone, as the store gets just its hash, so a lost code means registering again.
http::Response createDevice(const http::Request& req, Store& store, const Clock& clock,
                            std::string_view origin) {
  CreateDeviceRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  const std::string name(TrimSpace(in.name));
  if (name.empty() || name.size() > kMaxDeviceNameBytes) {
    return http::problem(400, "Give the screen a name (up to 80 characters).");
  }
  // Upper-cased before hashing, to agree with normaliseCode.
  const std::string code = ToUpper(token(6));
  const Time now = clock.Now().Utc();
  StoredDevice d;
  d.id = token(12);
  d.name = name;
  d.building_id = in.building_id;
  d.pair_expires = now.Add(kPairValidity);
  d.revoked = false;
  d.created_at = now;
  d.pair_hash = hashToken(code);

  // The building, its publication and the device limit are checked in the same update that
  // appends, so none of them can change in between.
  Status s = store.Update([&](State& st) -> Status {
    const Building* b = findBuilding(st, d.building_id);
    if (b == nullptr) return Error::NotFound("Building not found.");
    if (b->published.revision == 0) {
      return Error::Conflict("Publish this building before connecting a screen.");
    }
    if (!st.devices) st.devices.emplace();
    if (st.devices->size() >= kMaxDevices) return Error::Conflict("Device limit reached.");
    // Copied, not moved, because the reply below still reads d.
    st.devices->push_back(d);
    return {};
  });
  if (!s) return http::problem(400, s.error().message());
  return http::jsonOut(201, CreateDeviceReply{code, d.pair_expires, d.id, std::string(origin)});
}

// Marks the screen revoked and keeps its record. Revoking it a second time succeeds and changes
// nothing more.
http::Response revokeDevice(const http::Request& req, Store& store) {
  const std::string_view id = req.PathParam("id");
  Status s = store.Update([&](State& st) -> Status {
    if (st.devices) {
      for (StoredDevice& d : *st.devices) {
        if (d.id != id) continue;
        d.revoked = true;
        // Clearing both hashes ends the paired player's token and any code still waiting; pair
        // passes over an empty pair_hash.
        d.token_hash.clear();
        d.pair_hash.clear();
        return {};
      }
    }
    return Error::NotFound("Screen not found.");
  });
  if (!s) return http::problem(404, s.error().message());
  return http::okReply();
}

// Exchanges a pairing code for a screen token. The token is sent once, here, and the store keeps
// its hash, against which presentedScreen checks later requests.
http::Response pair(const http::Request& req, Store& store, AuthState& auth, const Clock& clock) {
  // Counted before the body is read, so malformed attempts use up the limit too.
  if (!auth.allow(req, kPairAttempts)) {
    return http::problem(429, "Too many pairing attempts. Try again in ten minutes.");
  }
  PairRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  const std::string code_hash = hashToken(normaliseCode(in.code));
  std::string screen_token = token(32);
  const std::string token_hash = hashToken(screen_token);
  const Time now = clock.Now();
  std::string device_id;

  Status s = store.Update([&](State& st) -> Status {
    if (st.devices) {
      for (StoredDevice& d : *st.devices) {
        // An expired code is passed over: another device may hold the same
        // code and still be waiting.
        if (d.revoked || d.pair_hash.empty() || !equal(d.pair_hash, code_hash) ||
            !d.pair_expires.After(now)) {
          continue;
        }
        d.token_hash = token_hash;
        // Makes the code good for one pairing: the next attempt with it finds no match. Setting
        // the token and clearing the code in one update keeps two players from both claiming the
        // screen.
        d.pair_hash.clear();
        device_id = d.id;
        return {};
      }
    }
    // Wrong, expired and used codes get the same answer, so it does not tell which codes exist.
    return Error::Permission("Pairing code is invalid, expired, or already used.");
  });
  if (!s) return http::problem(403, s.error().message());
  return http::jsonOut(200, PairReply{std::move(device_id), std::move(screen_token)});
}

http::Response syncPlayer(const http::Request& req, StateEncodings& encodings, LiveUpdates& live,
                          const WeatherTable& weather, const Clock& clock) {
  PresentedScreen presented;
  if (auto refused = presentedScreen(req, encodings, presented)) return *refused;
  const StoredDevice& device = *presented.screen->device;
  const Building* building = presented.screen->building;

  SyncRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  if (in.version.size() > kMaxPlayerDetailBytes || in.platform.size() > kMaxPlayerDetailBytes) {
    return http::problem(400, "Invalid player details.");
  }
  if (building == nullptr) return http::problem(404, kBuildingGone);

  const Time now = clock.Now().Utc();
  live.Reported(device.id,
                DeviceStatus{now, in.revision, in.rendered_revision, in.renderer_seen,
                             std::move(in.version), std::move(in.platform), now, Time{}});
  // A SyncResponse, written member by member so that the snapshot goes in
  // as encoded once per state.
  JsonWriter w;
  w.BeginObject();
  if (in.revision != building->published.revision) {
    w.Key("snapshot");
    w.Raw(presented.screen->snapshot);
  }
  w.Key("weather");
  WriteJsonValue(w, weather.Find(building->id));
  w.Key("pollSeconds");
  w.Int(kPollSeconds);
  w.Key("serverTime");
  w.TimeValue(now);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  if (!text) return http::problem(500, "Internal error.");
  return http::jsonReply(200, std::move(*text));
}

// Each path either calls respond or hands it to live.Wait, so it is used exactly once. The
// refusals are answered at once; a request that passes may be held there, with req.abandoned to
// tell when the client has gone.
void playerWait(const http::Request& req, http::Respond respond, StateEncodings& encodings,
                LiveUpdates& live) {
  PresentedScreen presented;
  if (auto refused = presentedScreen(req, encodings, presented)) {
    return respond(std::move(*refused));
  }
  WaitBody in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  if (presented.screen->building == nullptr) {
    return respond(http::problem(404, kBuildingGone));
  }
  live.Wait(presented.screen->device->id, std::move(presented.token_hash), in.revision,
            std::move(respond), req.abandoned);
}

}  // namespace signage
