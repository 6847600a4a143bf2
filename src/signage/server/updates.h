// Updates: the server's side of player updates. It owns the shelf of
// uploaded releases (store/releases.h), the update plans (updates.json) and,
// in memory, each screen's last update check and outcome; it answers the players'
// update checks from them and the owner's changes to them.
//
// The canary's progress is judged from its last sync report (StatusTable) or
// its last update check, whichever is newer, and its last outcome whenever a
// screen of its building checks for an update or the owner looks, so no task
// of its own is needed. A server built without a release key has no shelf:
// uploads are refused and nothing is offered.
//
// Thread safety: every method may be called from any thread. The shelf and
// the plans file lock themselves; mu_ guards the outcomes and is never held
// while another lock is taken. Plan changes run one at a time inside the
// plans file's Update, under its lock, and take mu_ and the status table's
// lock as leaves; nothing takes the plans file's lock under either.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/model/model.h"
#include "signage/model/release.h"
#include "signage/server/live_table.h"
#include "signage/server/rollout.h"
#include "signage/store/releases.h"
#include "signage/store/update_plans.h"

namespace signage {

// The files Updates works on, opened before it is made.
struct UpdateFiles {
  std::unique_ptr<ReleaseShelf> shelf;  // null without a release key
  std::unique_ptr<UpdatePlansFile> plans;
};

// Opens the shelf (when key holds one) and updates.json in data_dir.
// Errors: the shelf's or the plans file's, unchanged.
Result<UpdateFiles> OpenUpdateFiles(const std::filesystem::path& data_dir, Result<ReleaseKey> key,
                                    const Clock& clock, FileWriter* writer = nullptr);

// What a player is told when it checks for an update.
struct PlayerUpdateOffer {
  UpdateOffer offer;
  std::string manifest;  // the release's manifest document
  std::string window_start;
  std::string window_end;
};

// What the console shows of one screen.
struct ScreenUpdateView {
  std::string device_id;
  std::string version;  // from its last sync or update check; "" before either
  std::optional<UpdateOutcome> outcome;
};

class Updates {
 public:
  // Over the shelf (null without a release key) and the plans file.
  Updates(std::unique_ptr<ReleaseShelf> shelf, std::unique_ptr<UpdatePlansFile> plans,
          const Clock& clock, const StatusTable& status);

  // A player's update check: device in building reports its version and
  // platform, its page's last render as the player told it (renderer_told;
  // renderer_seen is worked out here) and, when it has one, the outcome of
  // its last attempt. Records
  // the outcome, moves the building's roll-out on, and returns the offer, or
  // nullopt. Fails only when updates.json cannot be written.
  Result<std::optional<PlayerUpdateOffer>> PlayerCheck(const State& state, const Device& device,
                                                       const Building& building,
                                                       ScreenReport report,
                                                       std::optional<UpdateOutcome> outcome);

  // The bytes of a kept release, for a screen to fetch. kNotFound when none.
  Result<std::string> ReleaseFile(std::string_view platform, std::string_view version) const;

  // Whether building_id's roll-out waits on its canary (phase canary or
  // proving), when its screens check more often.
  bool CanaryPending(const std::string& building_id) const;

  // Owner: checks and keeps an uploaded release (ReleaseShelf::Accept).
  // kUnavailable when the server has no release key.
  Result<ReleaseManifest> Upload(std::string_view manifest, std::string_view file);
  // Owner: sets building_id's canary (a screen of the building, or "" for
  // none), window and proving time. kInvalidArgument naming a bad value.
  Status SetPlan(const State& state, const std::string& building_id, std::string canary,
                 std::string window_start, std::string window_end, int64_t proving_minutes);
  // Owner: starts the roll-out of a kept release to building_id. kNotFound
  // for an unknown building or release, kConflict without a canary.
  Status Start(const State& state, const std::string& building_id, std::string_view platform,
               std::string_view version);
  // Owner: rolls building_id back (RollBack) once the earlier release is kept.
  Status RollBackBuilding(const std::string& building_id);

  // The plans, each roll-out moved on to now first.
  Result<std::shared_ptr<const UpdatePlans>> Plans(const State& state);
  // The release key's id; "" without a key.
  std::string KeyId() const { return shelf_ ? shelf_->key().id : std::string(); }
  // The releases kept; empty without a key.
  std::vector<ShelvedRelease> Releases() const;
  // Every screen of state with its version (from its newer report) and last
  // outcome.
  std::vector<ScreenUpdateView> Screens(const State& state) const;

 private:
  // A screen's newer report of its last sync and its last update check, a
  // render counting from either; nullopt before both.
  std::optional<ScreenReport> reportOf(const std::string& device_id) const;
  std::optional<UpdateOutcome> outcomeOf(const std::string& device_id) const;
  // Whether building's window of plan is open at now, in its time zone.
  static bool inWindow(const BuildingUpdatePlan& plan, const Building& building, const Time& now);
  // Moves every roll-out on; one write when any changed.
  Status advanceAll(const State& state);

  // Constant after construction.
  const std::unique_ptr<ReleaseShelf> shelf_;     // null without a release key; locks itself
  const std::unique_ptr<UpdatePlansFile> plans_;  // locks itself
  const Clock& clock_;                            // not owned
  const StatusTable& status_;                     // not owned; locks itself

  mutable std::mutex mu_;
  std::map<std::string, UpdateOutcome> outcomes_;  // device id -> last; protected by mu_
  std::map<std::string, ScreenReport> checks_;     // device id -> last check; protected by mu_
};

}  // namespace signage
