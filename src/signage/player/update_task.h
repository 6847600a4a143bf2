// The update task: the player's check-in for new player versions, beside the
// sync (which stays as it is). It posts POST /api/player/update with the
// version it runs and the outcome of its last attempt; when the server offers
// a release it checks the offer (update_offer.h), fetches the file with the
// screen token, checks the file against the signed manifest, keeps it in
// versions/<version>/ and switches with one write of update.json
// (update_record.h), then asks its process to end so that the supervisor
// runs the new version.
//
// A version on trial proves itself here: once it has checked in and its page
// has reported a render since it started, the task settles the record and
// reports "installed". Until then it takes no offer.
//
// Free functions over parts the Player owns; tests call them with fakes.
// Thread safety: no state beyond the call; the renderer report locks itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/wait.h"
#include "signage/model/model.h"
#include "signage/model/release.h"
#include "signage/net/https_client.h"
#include "signage/platform/files.h"
#include "signage/player/renderer_report.h"
#include "signage/player/update_record.h"

namespace signage {

// How often a version on trial looks for its proof.
inline constexpr std::chrono::seconds kTrialCheckInterval{5};
// The pause after a failed check, and against a server that offers no
// updates (404: an earlier version).
inline constexpr std::chrono::minutes kUpdateRetry{10};
// The whole download of a release file.
inline constexpr std::chrono::minutes kDownloadTimeout{10};

struct UpdateTaskParts {
  HttpsClient& client;
  const PlayerConfig& config;      // the server and the token
  const RendererReport& renderer;  // the page's renders
  const Clock& clock;
  Waiter wait;
  std::filesystem::path dir;       // the data directory
  std::optional<ReleaseKey> key;   // none: this build takes no releases
  std::string platform;            // ThisPlatform() in the program
  std::string running_version;     // kVersion in the program
  std::string kept_version;        // which version of update.json runs; "" the installed
  FileWriter* writer = &DiskWriter::Instance();
  // Asks this process to end so that the supervisor runs the version
  // update.json now names. Called once, after the switch was written.
  std::function<void()> switch_now;
};

// What one round of the task did, for its loop and its tests.
enum class UpdateStep {
  kIdle,      // checked in; nothing to do
  kRetry,     // the check failed; try again after kUpdateRetry
  kReport,    // an outcome waits to be reported: check in again at once
  kSwitched,  // a new version is current; switch_now was called
};

struct UpdateRound {
  UpdateStep step = UpdateStep::kIdle;
  std::chrono::seconds check_after{0};  // the server's checkSeconds after kIdle
};

// One round: proof of a trial, the check-in, and the offer it brings.
// started is when this process started (a render before it proves nothing).
UpdateRound updateRound(std::stop_token stop, const UpdateTaskParts& parts, const Time& started);

// Rounds until stop fires or a switch is made: at once after kReport, every
// kTrialCheckInterval while on trial, after kUpdateRetry after kRetry, and
// as the server says (checkSeconds) otherwise.
void updateTask(std::stop_token stop, const UpdateTaskParts& parts);

}  // namespace signage
