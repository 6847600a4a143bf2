#include "signage/server/rollout.h"

#include "signage/model/release.h"

namespace signage {
namespace {

void fail(Rollout& r, std::string reason) {
  r.phase = kPhaseFailed;
  r.reason = std::move(reason);
}

}  // namespace

std::optional<UpdateOffer> OfferFor(const BuildingUpdatePlan& plan, std::string_view device_id,
                                    const ScreenReport& screen, bool in_window) {
  if (!plan.rollout || plan.rollout->platform != screen.platform) return std::nullopt;
  const Rollout& r = *plan.rollout;
  if (r.phase == kPhaseRolledBack) {
    // With previous 1.4.0, a screen on 1.5.0 is offered 1.4.0 and one on 1.3.0 nothing.
    if (r.previous.empty() || CompareVersions(screen.version, r.previous) <= 0) return std::nullopt;
    return UpdateOffer{r.previous, r.platform, true};
  }
  if (!in_window || CompareVersions(r.version, screen.version) <= 0) return std::nullopt;
  if (r.phase == kPhaseAll || (r.phase == kPhaseCanary && device_id == plan.canary)) {
    return UpdateOffer{r.version, r.platform, false};
  }
  // While proving, the other screens wait; after a failure nobody is offered the release, the
  // canary included.
  return std::nullopt;
}

Time RenderHeard(const Time& told, const Time& told_before, const Time& heard_before,
                 const Time& now) {
  if (told.IsZero()) return Time{};
  return told == told_before ? heard_before : now;
}

bool Advance(BuildingUpdatePlan& plan, const std::optional<ScreenReport>& canary,
             const std::optional<UpdateOutcome>& outcome, const Time& now) {
  if (!plan.rollout) return false;
  Rollout& r = *plan.rollout;
  const Rollout before = r;
  if (r.phase != kPhaseCanary && r.phase != kPhaseProving) return false;
  if (outcome && outcome->version == r.version && outcome->result != "installed" &&
      !outcome->reported.Before(r.started)) {
    fail(r, "the canary " + std::string(outcome->result == "refused" ? "refused" : "undid") +
                " release " + r.version + (outcome->reason.empty() ? "" : ": " + outcome->reason));
    return true;
  }
  if (!canary) return false;
  const bool runs = canary->version == r.version;
  if (r.phase == kPhaseCanary) {
    if (runs && canary->renderer_seen.After(r.started)) {
      r.phase = kPhaseProving;
      r.proving_since = now;
    }
    return !(r == before);
  }
  // Proving.
  if (!runs) {
    fail(r, "the canary went back from " + r.version + " to " +
                (canary->version.empty() ? std::string("an unknown version") : canary->version));
    return true;
  }
  // A page yet to draw since its player started (after a power cut, say) is
  // not known to be silent; the alerts watch a lobby that stays dark.
  if (!canary->renderer_seen.IsZero() &&
      canary->last_seen.Since(canary->renderer_seen) > kRenderSilence) {
    fail(r, "the canary runs " + r.version + " but its page stopped rendering");
    return true;
  }
  const Time proven = r.proving_since->Add(std::chrono::minutes(plan.proving_minutes));
  if (!now.Before(proven) && !canary->renderer_seen.Before(proven)) r.phase = kPhaseAll;
  return !(r == before);
}

Status StartRollout(BuildingUpdatePlan& plan, std::string version, std::string platform,
                    std::string canary_version, const Time& now) {
  if (plan.canary.empty()) {
    return Error::Conflict("Choose the building's first screen (the canary) before an update.");
  }
  // Replaces an earlier roll-out whatever its phase, along with its reason and proving time.
  plan.rollout = Rollout{std::move(version),
                         std::move(platform),
                         std::move(canary_version),
                         kPhaseCanary,
                         now,
                         std::nullopt,
                         ""};
  return {};
}

Status RollBack(BuildingUpdatePlan& plan, const Time& now) {
  if (!plan.rollout) return Error::Conflict("This building has no update to roll back.");
  Rollout& r = *plan.rollout;
  if (r.previous.empty() || CompareVersions(r.previous, r.version) >= 0) {
    return Error::Conflict("The version before " + r.version + " is not known.");
  }
  r.phase = kPhaseRolledBack;
  r.reason = "rolled back by the owner";
  r.started = now;
  return {};
}

}  // namespace signage
