// Roll-out rules: which release a screen is offered, and how a building's
// roll-out moves on from what its canary reports. The canary takes a release
// first; once it runs the release and its page has reported renders for the
// plan's proving time, every screen of the building is offered it. A canary
// that could not take the release, went back to another version or whose page
// stopped rendering while it kept checking in stops the roll-out, with the
// reason; a canary whose page has not drawn since its player started holds
// the roll-out where it is. A roll back offers the version the canary ran
// before to every screen that runs a newer one.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/store/update_plans.h"

namespace signage {

// How long a page may go without a render while its player keeps checking
// in before the canary counts as not rendering.
inline constexpr std::chrono::minutes kRenderSilence{5};

// What the server last heard from one screen.
struct ScreenReport {
  std::string version;
  std::string platform;
  Time last_seen;  // its last sync or update check
  // When the server first heard of its page's last render, on the server's
  // clock: the player's own may be off by any amount. Zero when none.
  Time renderer_seen;
  Time renderer_told;  // that render as the player told it, on its own clock
};

// What a player said of its last attempt to take a release.
struct UpdateOutcome {
  std::string version;
  std::string result;  // "installed", "refused" or "restored" (the new one failed)
  std::string reason;
  // When the server heard it: one from before a roll-out started (of the same
  // version, earlier) says nothing of that roll-out.
  Time reported;
};

struct UpdateOffer {
  std::string version;
  std::string platform;
  bool rollback = false;
};

// The release that screen device_id, which reported screen, is offered under
// plan now; nullopt when none. in_window says whether the building's update
// window is open now; a roll back does not wait for it.
std::optional<UpdateOffer> OfferFor(const BuildingUpdatePlan& plan, std::string_view device_id,
                                    const ScreenReport& screen, bool in_window);

// When the server first heard of the render a player tells as told, on the
// player's clock, at now: heard_before when its last report told the same
// one (told_before), else now; zero for no render. The player's clock may be
// off, so only a new value says that its page drew again.
Time RenderHeard(const Time& told, const Time& told_before, const Time& heard_before,
                 const Time& now);

// Moves plan's roll-out on from its canary's latest report and outcome (either
// absent when the canary never sent one) at now. Returns whether it changed.
bool Advance(BuildingUpdatePlan& plan, const std::optional<ScreenReport>& canary,
             const std::optional<UpdateOutcome>& outcome, const Time& now);

// Starts a roll-out of version for platform with the canary running
// canary_version. Fails with kConflict when the plan has no canary.
Status StartRollout(BuildingUpdatePlan& plan, std::string version, std::string platform,
                    std::string canary_version, const Time& now);

// Turns the roll-out into a roll back to the version the canary ran before.
// Fails with kConflict when there is no roll-out or no known earlier version.
Status RollBack(BuildingUpdatePlan& plan, const Time& now);

}  // namespace signage
