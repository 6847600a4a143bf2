#include "signage/server/update_handlers.h"

#include "signage/http/json_reply.h"
#include "signage/model/update_exchange.h"
#include "signage/server/handlers.h"

namespace signage {
namespace {

// Bounds each string a player sends, since its last outcome stays in memory and is shown to the
// owner. A string of 200 bytes passes and one of 201 is refused.
constexpr std::size_t kMaxDetailBytes = 200;

// getUpdates fills this by position, so the field order matters: swapping platform and version,
// both strings, would still compile.
struct ReleaseView {
  std::string platform;
  std::string version;
  std::string file;
  int64_t size = 0;
  Time expires;
  Time uploaded;
};

struct ScreenView {
  std::string device_id;
  std::string version;
  std::optional<UpdateCheckOutcome> outcome;
};

struct UpdatesReply {
  std::string key_id;  // "" when the server has no release key
  std::vector<ReleaseView> releases;
  std::vector<BuildingUpdatePlan> plans;
  std::vector<ScreenView> screens;
};

// Decoding starts from these values: a window from 02:00 to 05:00, 30 minutes of proving and an
// empty canary, which SetPlan takes as none.
struct PlanBody {
  std::string canary;
  std::string window_start = "02:00";
  std::string window_end = "05:00";
  int64_t proving_minutes = 30;
};

struct StartBody {
  std::string platform;
  std::string version;
};

}  // namespace

// The anonymous namespace is closed before these tables because a specialization has to stand in a
// namespace that encloses its template.
template <>
inline constexpr auto kJsonTable<ReleaseView> = MakeJsonTable<ReleaseView>(
    JsonField<&ReleaseView::platform>{"platform"}, JsonField<&ReleaseView::version>{"version"},
    JsonField<&ReleaseView::file>{"file"}, JsonField<&ReleaseView::size>{"size"},
    JsonField<&ReleaseView::expires>{"expires"}, JsonField<&ReleaseView::uploaded>{"uploaded"});
template <>
inline constexpr auto kJsonTable<ScreenView> = MakeJsonTable<ScreenView>(
    JsonField<&ScreenView::device_id>{"deviceId"}, JsonField<&ScreenView::version>{"version"},
    JsonField<&ScreenView::outcome>{"outcome"});
template <>
inline constexpr auto kJsonTable<UpdatesReply> = MakeJsonTable<UpdatesReply>(
    JsonField<&UpdatesReply::key_id>{"keyId"}, JsonField<&UpdatesReply::releases>{"releases"},
    JsonField<&UpdatesReply::plans>{"plans"}, JsonField<&UpdatesReply::screens>{"screens"});
template <>
inline constexpr auto kJsonTable<PlanBody> = MakeJsonTable<PlanBody>(
    JsonField<&PlanBody::canary>{"canary"}, JsonField<&PlanBody::window_start>{"windowStart"},
    JsonField<&PlanBody::window_end>{"windowEnd"},
    JsonField<&PlanBody::proving_minutes>{"provingMinutes"});
template <>
inline constexpr auto kJsonTable<StartBody> = MakeJsonTable<StartBody>(
    JsonField<&StartBody::platform>{"platform"}, JsonField<&StartBody::version>{"version"});

namespace {

// The status an Updates error is answered with.
http::Response refusal(const Error& e) {
  // The messages of the listed codes are passed on to the owner, so texts written in Updates reach
  // the console: a bad window from SetPlan becomes a 400 with its own wording.
  switch (e.code()) {
    case ErrorCode::kInvalidArgument:
      return http::problem(400, e.message());
    case ErrorCode::kNotFound:
      return http::problem(404, e.message());
    case ErrorCode::kConflict:
      return http::problem(409, e.message());
    case ErrorCode::kPermission:
      return http::problem(422, e.message());
    case ErrorCode::kUnavailable:
      return http::problem(503, e.message());
    // Other errors get a fixed text in place of their own message. It speaks of saving even for
    // getUpdates, because reading the plans moves the roll-outs on and may write them.
    default:
      return http::problem(500, "Could not save the update settings.");
  }
}

}  // namespace

http::Response playerUpdate(const http::Request& req, StateEncodings& encodings, Updates& updates,
                            const Clock& clock) {
  PresentedScreen presented;
  if (auto refused = presentedScreen(req, encodings, presented)) return *refused;
  UpdateCheckRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  const auto too_long = [](std::string_view s) { return s.size() > kMaxDetailBytes; };
  if (too_long(in.version) || too_long(in.platform) ||
      (in.outcome && (too_long(in.outcome->version) || too_long(in.outcome->result) ||
                      too_long(in.outcome->reason)))) {
    return http::problem(400, "Invalid player details.");
  }
  const Building* building = presented.screen->building;
  if (building == nullptr) return http::problem(404, "Building not found.");

  const Time now = clock.Now().Utc();
  std::optional<UpdateOutcome> outcome;
  if (in.outcome) {
    outcome = UpdateOutcome{std::move(in.outcome->version), std::move(in.outcome->result),
                            std::move(in.outcome->reason), now};
  }
  const ScreenReport report{in.version, in.platform, now, Time{},
                            in.renderer_seen.value_or(Time{})};
  Result<std::optional<PlayerUpdateOffer>> offer = updates.PlayerCheck(
      *presented.encoded->state, *presented.screen->device, *building, report, std::move(outcome));
  if (!offer) return http::problem(500, "Internal error.");
  // Sooner while a roll-out waits on its canary or a screen waits for its
  // window, so that neither waits on the schedule.
  const bool soon = offer->has_value() || updates.CanaryPending(building->id);
  UpdateCheckReply reply{.offer = std::nullopt,
                         .check_seconds = soon ? kUpdateCheckSoonSeconds : kUpdateCheckSeconds};
  if (*offer) {
    const PlayerUpdateOffer& o = **offer;
    reply.offer = UpdateOfferBody{o.offer.version,
                                  o.offer.rollback,
                                  o.manifest,
                                  "/api/player/release/" + o.offer.platform + "/" + o.offer.version,
                                  o.window_start,
                                  o.window_end,
                                  building->published.directory.timezone};
  }
  return http::jsonOut(200, reply);
}

http::Response playerRelease(const http::Request& req, StateEncodings& encodings,
                             Updates& updates) {
  PresentedScreen presented;
  if (auto refused = presentedScreen(req, encodings, presented)) return *refused;
  Result<std::string> bytes =
      updates.ReleaseFile(req.PathParam("platform"), req.PathParam("version"));
  if (!bytes) {
    // A server without a shelf also reports kNotFound, so a player cannot tell that case from a
    // release that is not kept.
    return bytes.error().code() == ErrorCode::kNotFound ? http::problem(404, "Release not found.")
                                                        : http::problem(500, "Internal error.");
  }
  http::Response res;
  res.headers.Set("Content-Type", "application/octet-stream");
  res.body = std::move(*bytes);
  return res;
}

http::Response getUpdates(const http::Request&, Store& store, Updates& updates) {
  const std::shared_ptr<const State> state = store.View();
  // Runs before the rest is gathered, since it moves the roll-outs on and is the one step that can
  // fail. The same State snapshot serves Screens below, so plans and screens are seen against one
  // set of buildings and devices.
  Result<std::shared_ptr<const UpdatePlans>> plans = updates.Plans(*state);
  if (!plans) return refusal(plans.error());
  UpdatesReply reply;
  for (const ShelvedRelease& r : updates.Releases()) {
    reply.releases.push_back({r.claims.platform, r.claims.version, r.claims.file, r.claims.size,
                              r.claims.expires, r.uploaded});
  }
  reply.key_id = updates.KeyId();
  reply.plans = (*plans)->buildings;
  // The loop owns the returned vector, so the strings of its elements can be moved into the reply.
  for (ScreenUpdateView& s : updates.Screens(*state)) {
    std::optional<UpdateCheckOutcome> outcome;
    if (s.outcome)
      outcome = UpdateCheckOutcome{s.outcome->version, s.outcome->result, s.outcome->reason};
    reply.screens.push_back({std::move(s.device_id), std::move(s.version), std::move(outcome)});
  }
  return http::jsonOut(200, reply);
}

http::Response saveUpdatePlan(const http::Request& req, Store& store, Updates& updates) {
  PlanBody in;
  if (auto refused = http::decode(req, in)) return *refused;
  const std::shared_ptr<const State> state = store.View();
  // The building comes from the path, not the body. All checks of the values are left to SetPlan,
  // whose message names the bad one.
  if (Status s =
          updates.SetPlan(*state, std::string(req.PathParam("id")), std::move(in.canary),
                          std::move(in.window_start), std::move(in.window_end), in.proving_minutes);
      !s) {
    return refusal(s.error());
  }
  return http::okReply();
}

http::Response startUpdate(const http::Request& req, Store& store, Updates& updates) {
  StartBody in;
  if (auto refused = http::decode(req, in)) return *refused;
  const std::shared_ptr<const State> state = store.View();
  // The state is needed to tell whether the building exists; the release is looked up by platform
  // and version together.
  if (Status s = updates.Start(*state, std::string(req.PathParam("id")), in.platform, in.version);
      !s) {
    return refusal(s.error());
  }
  return http::okReply();
}

http::Response rollBackUpdate(const http::Request& req, Updates& updates) {
  // Takes neither body nor State: RollBackBuilding works from the building's plan and the kept
  // releases alone.
  if (Status s = updates.RollBackBuilding(std::string(req.PathParam("id"))); !s) {
    return refusal(s.error());
  }
  return http::okReply();
}

}  // namespace signage
