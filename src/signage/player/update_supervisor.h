// The update supervisor: what the `player` command and the service run. While
// update.json names no taken version it runs the player in this process, as
// before updates existed. Once one is current it runs that version's
// executable as a child and watches it:
//
//   - before each start it checks the file against its signed manifest;
//   - a version on trial must prove itself (check in and have its page
//     report a render: the child settles the record) within the trial bound
//     (5 minutes) and within three starts; a trial child that exits, or does
//     not prove itself in time, is ended and the previous version is put
//     back, with the outcome kept for that version to report;
//   - a settled child that exits is started again after a pause (1 s,
//     doubled up to 60 s), as a service manager would;
//   - a child that exits with code 0 has switched: the record is read again.
//
// The stop closes the child's input (its request to stop), waits up to ten
// seconds and then ends it. Thread safety: one call at a time per data
// directory; the supervisor writes update.json only while no child runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/wait.h"
#include "signage/model/release.h"
#include "signage/platform/subprocess.h"

namespace signage {

// The variable that tells a player it runs under the supervisor, and which
// kept version of update.json it is (a build may be kept under a version
// other than its own).
inline constexpr char kSupervisedVariable[] = "DIRECTORY_SUPERVISED";

// The longest a new version may take to prove itself.
inline constexpr std::chrono::minutes kTrialBound{5};

// The variable that may shorten the trial bound, in whole seconds, for tests
// that watch a version fail to prove itself; it is kept within 10 s and
// kTrialBound, so it can never make a trial longer.
inline constexpr char kTrialSecondsVariable[] = "DIRECTORY_TRIAL_SECONDS";

// The trial bound that value (the variable's, or null) asks for.
std::chrono::milliseconds trialBoundFrom(const char* value);

struct SupervisorOptions {
  std::filesystem::path dir;  // the data directory
  std::string listen;         // passed on to each child
  std::optional<ReleaseKey> key;
  const MonotonicClock* clock = &SystemMonotonicClock::Instance();  // not owned
  Waiter wait = waitFor;      // the pauses before a restart
  std::chrono::milliseconds trial_bound = kTrialBound;
  std::chrono::milliseconds poll{1000};  // how often a running child is looked at
  int max_trial_starts = 3;
  // Runs the player in this process until stop fires or it fails; sets
  // switched when it ended because its update task made a switch.
  std::function<Status(std::stop_token stop, bool& switched)> run_here;
  // Starts a child; Subprocess::Start in the program.
  std::function<Result<std::unique_ptr<Subprocess>>(
      const std::filesystem::path& exe, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env)>
      start_child = &Subprocess::Start;
};

// Runs the player, in this process or as the current version's child, until
// stop fires (then returns success) or the in-process player fails.
Status superviseUpdates(std::stop_token stop, const SupervisorOptions& options);

}  // namespace signage
