#include "signage/server/updates.h"

#include <algorithm>

#include "signage/model/daily_window.h"
#include "signage/model/lookup.h"
#include "signage/model/zone_rules.h"

namespace signage {

// The clock and the status table are kept by reference, so both must outlive this object.
Updates::Updates(std::unique_ptr<ReleaseShelf> shelf, std::unique_ptr<UpdatePlansFile> plans,
                 const Clock& clock, const StatusTable& status)
    : shelf_(std::move(shelf)), plans_(std::move(plans)), clock_(clock), status_(status) {}

Result<UpdateFiles> OpenUpdateFiles(const std::filesystem::path& data_dir, Result<ReleaseKey> key,
                                    const Clock& clock, FileWriter* writer) {
  UpdateFiles files;
  if (key) {
    Result<std::unique_ptr<ReleaseShelf>> shelf =
        ReleaseShelf::Open(data_dir, std::move(*key), clock, writer);
    if (!shelf) return shelf.error();
    files.shelf = std::move(*shelf);
  }
  Result<std::unique_ptr<UpdatePlansFile>> plans = OpenUpdatePlans(data_dir, writer);
  if (!plans) return plans.error();
  files.plans = std::move(*plans);
  return files;
}

std::optional<ScreenReport> Updates::reportOf(const std::string& device_id) const {
  std::optional<ScreenReport> synced;
  // Timed by the sync itself: a wait heard since (from a new version, say,
  // before its first sync) says nothing of the version.
  if (std::optional<DeviceStatus> s = status_.Find(device_id); s && !s->synced.IsZero()) {
    // The sync names the platform "os/arch"; releases name it "os-arch".
    std::string platform = s->platform;
    std::replace(platform.begin(), platform.end(), '/', '-');
    synced =
        ScreenReport{s->version, std::move(platform), s->synced, s->render_heard, s->renderer_seen};
  }
  std::optional<ScreenReport> checked;
  {
    std::lock_guard lock(mu_);
    if (auto it = checks_.find(device_id); it != checks_.end()) checked = it->second;
  }
  if (!synced || !checked) return synced ? synced : checked;
  const bool check_newer = synced->last_seen.Before(checked->last_seen);
  const ScreenReport& newer = check_newer ? *checked : *synced;
  const ScreenReport& older = check_newer ? *synced : *checked;
  ScreenReport r = newer;
  // Renders told by another version (the one the player ran before it
  // switched) say nothing of this one's page.
  if (older.version != newer.version || older.platform != newer.platform) return r;
  // The later render of the two by the player's own clock, which its renders
  // share; the same render told twice counts from when it was first heard.
  if (newer.renderer_told == older.renderer_told) {
    if (older.renderer_seen.Before(newer.renderer_seen)) r.renderer_seen = older.renderer_seen;
  } else if (newer.renderer_told.Before(older.renderer_told)) {
    r.renderer_seen = older.renderer_seen;
    r.renderer_told = older.renderer_told;
  }
  // A report without a render (a player that does not tell them in its check,
  // or a page yet to draw) says nothing of the page: its silence is measured
  // to the report that does.
  if (newer.renderer_seen.IsZero()) r.last_seen = older.last_seen;
  return r;
}

// Returns a copy, so that the caller holds no reference into the map once mu_ is released.
std::optional<UpdateOutcome> Updates::outcomeOf(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = outcomes_.find(device_id);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

bool Updates::inWindow(const BuildingUpdatePlan& plan, const Building& building, const Time& now) {
  const std::optional<DailyWindow> w = parseDailyWindow(plan.window_start, plan.window_end);
  // A window that does not parse counts as closed.
  if (!w) return false;
  // A time zone without a known rule falls back to the default ZoneRule, so the window is still
  // judged.
  const ZoneRule rule = ZoneRuleOf(building.published.directory.timezone).value_or(ZoneRule{});
  return inDailyWindow(*w, localMinuteOfDay(now, rule));
}

Status Updates::advanceAll(const State& state) {
  // Read once, so that all roll-outs in this pass are judged at the same instant.
  const Time now = clock_.Now();
  return plans_->Update([&](UpdatePlans& plans) -> Status {
    for (BuildingUpdatePlan& plan : plans.buildings) {
      // Plans without a roll-out, or whose building is no longer in state, are left as they are.
      if (plan.rollout && findBuilding(state, plan.building_id) != nullptr) {
        Advance(plan, reportOf(plan.canary), outcomeOf(plan.canary), now);
      }
    }
    return {};
  });
}

Result<std::optional<PlayerUpdateOffer>> Updates::PlayerCheck(
    const State& state, const Device& device, const Building& building, ScreenReport report,
    std::optional<UpdateOutcome> outcome) {
  {
    std::lock_guard lock(mu_);
    ScreenReport& last = checks_[device.id];
    report.renderer_seen =
        RenderHeard(report.renderer_told, last.renderer_told, last.renderer_seen, report.last_seen);
    last = report;
    if (outcome) outcomes_[device.id] = std::move(*outcome);
  }
  if (shelf_ == nullptr) return std::optional<PlayerUpdateOffer>();
  if (Status s = advanceAll(state); !s) return s.error();
  const std::shared_ptr<const UpdatePlans> plans = plans_->View();
  const BuildingUpdatePlan* plan = plans->Find(building.id);
  if (plan == nullptr) return std::optional<PlayerUpdateOffer>();
  std::optional<UpdateOffer> offer =
      OfferFor(*plan, device.id, report, inWindow(*plan, building, clock_.Now()));
  if (!offer) return std::optional<PlayerUpdateOffer>();
  for (const ShelvedRelease& r : shelf_->List()) {
    if (r.claims.platform == offer->platform && r.claims.version == offer->version) {
      return std::optional<PlayerUpdateOffer>(
          PlayerUpdateOffer{*offer, r.manifest, plan->window_start, plan->window_end});
    }
  }
  // The release left the shelf since the roll-out began: nothing to offer.
  return std::optional<PlayerUpdateOffer>();
}

bool Updates::CanaryPending(const std::string& building_id) const {
  const std::shared_ptr<const UpdatePlans> plans = plans_->View();
  const BuildingUpdatePlan* plan = plans->Find(building_id);
  return plan != nullptr && plan->rollout &&
         (plan->rollout->phase == kPhaseCanary || plan->rollout->phase == kPhaseProving);
}

Result<std::string> Updates::ReleaseFile(std::string_view platform,
                                         std::string_view version) const {
  if (shelf_ == nullptr) return Error::NotFound("no releases");
  return shelf_->ReadRelease(platform, version);
}

Result<ReleaseManifest> Updates::Upload(std::string_view manifest, std::string_view file) {
  if (shelf_ == nullptr) {
    return Error::Unavailable(
        "This server was built without a release key, so it takes no releases.");
  }
  return shelf_->Accept(manifest, file);
}

Status Updates::SetPlan(const State& state, const std::string& building_id, std::string canary,
                        std::string window_start, std::string window_end, int64_t proving_minutes) {
  if (findBuilding(state, building_id) == nullptr) return Error::NotFound("Building not found.");
  // An empty canary skips the search and clears the choice. Any other must be an unrevoked screen
  // of this same building.
  if (!canary.empty()) {
    const bool found =
        state.devices &&
        std::any_of(state.devices->begin(), state.devices->end(), [&](const StoredDevice& d) {
          return d.id == canary && !d.revoked && d.building_id == building_id;
        });
    if (!found)
      return Error::InvalidArgument("The first screen must be a screen of this building.");
  }
  if (!parseDailyWindow(window_start, window_end)) {
    return Error::InvalidArgument("The update window needs two different times as HH:MM.");
  }
  // Both ends are allowed: 1 and 10080 minutes pass, 0 and 10081 are refused.
  if (proving_minutes < 1 || proving_minutes > 7 * 24 * 60) {
    return Error::InvalidArgument("The proving time must be from 1 minute to 7 days.");
  }
  // The callback moves the strings into the plan, so it gives the right result only on its first
  // run. A roll-out already in the plan is not touched.
  return plans_->Update([&](UpdatePlans& plans) -> Status {
    BuildingUpdatePlan* plan = plans.Find(building_id);
    if (plan == nullptr) {
      plans.buildings.push_back({});
      // The pointer is taken after push_back, which may move the vector's elements.
      plan = &plans.buildings.back();
      plan->building_id = building_id;
    }
    plan->canary = std::move(canary);
    plan->window_start = std::move(window_start);
    plan->window_end = std::move(window_end);
    plan->proving_minutes = proving_minutes;
    return {};
  });
}

Status Updates::Start(const State& state, const std::string& building_id, std::string_view platform,
                      std::string_view version) {
  if (findBuilding(state, building_id) == nullptr) return Error::NotFound("Building not found.");
  // Empty without a shelf, so a start then ends in the not-found answer below.
  const std::vector<ShelvedRelease> kept = Releases();
  if (std::none_of(kept.begin(), kept.end(), [&](const ShelvedRelease& r) {
        return r.claims.platform == platform && r.claims.version == version;
      })) {
    return Error::NotFound("No release " + std::string(version) + " for " + std::string(platform) +
                           " is kept.");
  }
  const Time now = clock_.Now();
  return plans_->Update([&](UpdatePlans& plans) -> Status {
    BuildingUpdatePlan* plan = plans.Find(building_id);
    if (plan == nullptr) {
      return Error::Conflict("Choose the building's first screen (the canary) before an update.");
    }
    // The version the canary last reported is handed over as the one it runs now, or "" when it
    // has no status yet.
    const std::optional<ScreenReport> canary = reportOf(plan->canary);
    return StartRollout(*plan, std::string(version), std::string(platform),
                        canary ? canary->version : "", now);
  });
}

Status Updates::RollBackBuilding(const std::string& building_id) {
  // Fetched before Update, so the shelf is not called while the plans file's lock is held.
  const std::vector<ShelvedRelease> kept = Releases();
  const Time now = clock_.Now();
  return plans_->Update([&](UpdatePlans& plans) -> Status {
    BuildingUpdatePlan* plan = plans.Find(building_id);
    if (plan == nullptr) return Error::Conflict("This building has no update to roll back.");
    if (Status s = RollBack(*plan, now); !s) return s;
    // Relies on RollBack succeeding only for a plan that has a roll-out; otherwise this would
    // dereference an empty optional.
    const Rollout& r = *plan->rollout;
    if (std::none_of(kept.begin(), kept.end(), [&](const ShelvedRelease& k) {
          return k.claims.platform == r.platform && k.claims.version == r.previous;
        })) {
      // RollBack has already worked on the plan by now, so this refusal counts on Update dropping
      // the edit when the callback returns an error.
      return Error::Conflict("Release " + r.previous +
                             " is no longer kept; upload it again to roll back.");
    }
    return {};
  });
}

Result<std::shared_ptr<const UpdatePlans>> Updates::Plans(const State& state) {
  // Even a plain look at the plans can therefore write the file, and fail if that write does.
  if (Status s = advanceAll(state); !s) return s.error();
  return plans_->View();
}

std::vector<ShelvedRelease> Updates::Releases() const {
  if (shelf_ == nullptr) return {};
  return shelf_->List();
}

std::vector<ScreenUpdateView> Updates::Screens(const State& state) const {
  std::vector<ScreenUpdateView> out;
  if (!state.devices) return out;
  for (const StoredDevice& d : *state.devices) {
    if (d.revoked) continue;
    const std::optional<ScreenReport> r = reportOf(d.id);
    out.push_back({d.id, r ? r->version : "", outcomeOf(d.id)});
  }
  return out;
}

}  // namespace signage
