// The player's sync with the central server: one exchange (syncOnce), the
// schedule that spaces the exchanges (SyncSchedule) and the loop that runs
// them on it and whenever its SyncTrigger asks (syncLoop), as free functions
// over the parts they use.
//
// The Player owns the parts and runs the loop on a thread of its own; tests
// call the functions directly with fakes. Thread safety: the functions keep
// no state; the cache and the renderer report lock themselves, so the local
// service reads and records beside a running sync. One loop per cache: the
// sync is the cache's only writer.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/wait.h"
#include "signage/model/model.h"
#include "signage/net/https_client.h"
#include "signage/player/cache.h"
#include "signage/player/renderer_report.h"
#include "signage/player/sync_trigger.h"

namespace signage {

// The platform text the player reports: "windows/amd64", "linux/amd64", ...
std::string playerPlatform();

// The outcome of one sync call and the schedule that follows it.
struct SyncSchedule {
  std::chrono::seconds delay{0};     // wait before the next call
  std::chrono::seconds backoff{15};  // wait after the next failure
  // The schedule after a call: failure -> delay = backoff, backoff doubled up
  // to 300 s; success -> delay 3 s after a new snapshot, else 300 s, backoff
  // back to 15 s.
  SyncSchedule After(bool ok, bool stored_snapshot) const;
  // After a call made out of turn, at a SyncTrigger's request: as After,
  // except that a success without a new snapshot keeps the delay (unless it
  // is the first call's zero), so that a check-in neither brings the next
  // call nearer nor puts off the follow-up of a new snapshot.
  SyncSchedule AfterAsked(bool ok, bool stored_snapshot) const;
};

// What a sync uses. Not owned: the Player owns them and outlives every call.
struct SyncParts {
  HttpsClient& client;
  const PlayerConfig& config;  // the server and the token
  CacheFile& cache;
  RendererReport& renderer;  // read, and told what the server heard
  const Clock& clock;  // stamps the cache's synced_at
};

// One exchange with the server: reports the cached revision, the page's
// last heartbeat, the version and the platform, and stores the reply's
// weather and, when it carries one, its snapshot. True when a snapshot was
// stored. On failure the cache is untouched. Errors: apiPost's; "invalid
// snapshot revision"; "snapshot rejected: <validation message>"; "cannot
// persist content: <reason>".
Result<bool> syncOnce(std::stop_token stop, const SyncParts& parts);

// Calls syncOnce on the SyncSchedule, waiting through wait, until stop
// fires, logging "Sync unavailable; keeping saved directory: <error>" after a
// failure and "Saved new published directory" after a stored snapshot. A
// request of trigger ends the wait at once; the schedule then follows that
// sync's outcome (SyncSchedule::AfterAsked).
void syncLoop(std::stop_token stop, const SyncParts& parts, const Waiter& wait,
              SyncTrigger& trigger);

}  // namespace signage
