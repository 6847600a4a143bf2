/*
 * Posts the player's state to the server, stores the reply in the cache and works out how long to
 * wait before the next exchange. The loop waits on the trigger, runs one exchange between Begin
 * and End, and feeds its outcome into the schedule for the next wait. A failed exchange is logged
 * and tried again after a backoff, while the cached content stays in use.
 */
#include "signage/player/sync.h"

#include <algorithm>
#include <utility>

#include "signage/base/log.h"
#include "signage/base/product.h"
#include "signage/model/model_json.h"
#include "signage/model/validate.h"
#include "signage/platform/build_target.h"
#include "signage/player/server_client.h"

namespace signage {
namespace {

using std::chrono::seconds;

constexpr seconds kFirstBackoff{15};
constexpr seconds kMaxBackoff{300};
constexpr seconds kAfterSnapshot{3};
constexpr seconds kRegularInterval{300};

}  // namespace

std::string playerPlatform() {
  std::string out(kBuildOs);
  out += '/';
  out += kBuildArch;
  return out;
}

// Failures in a row wait 15, 30, 60, 120, 240 and then 300 s: the current backoff becomes the
// delay, and its double is kept for the next failure.
SyncSchedule SyncSchedule::After(bool ok, bool stored_snapshot) const {
  if (!ok) return {backoff, std::min(backoff * 2, kMaxBackoff)};
  return {stored_snapshot ? kAfterSnapshot : kRegularInterval, kFirstBackoff};
}

SyncSchedule SyncSchedule::AfterAsked(bool ok, bool stored_snapshot) const {
  // Before the first call the delay is zero, which is no schedule to keep.
  if (ok && !stored_snapshot && delay > seconds::zero()) return {delay, kFirstBackoff};
  return After(ok, stored_snapshot);
}

Result<bool> syncOnce(std::stop_token stop, const SyncParts& parts) {
  const std::shared_ptr<const PlayerCache> held = parts.cache.Current();
  const RendererSeen seen = parts.renderer.Last();
  SyncRequest request;
  request.revision = held->snapshot ? held->snapshot->revision : 0;
  request.rendered_revision = seen.revision;
  request.renderer_seen = seen.seen;
  request.version = kVersion;
  request.platform = playerPlatform();

  SyncResponse reply;
  if (Status s = apiPost(stop, parts.client, parts.config.server + "/api/player/sync",
                         parts.config.token, request, reply);
      !s) {
    return s.error();
  }
  // Reached only after a successful post, and given the revision that was sent, since the page may
  // have moved on meanwhile.
  parts.renderer.Reported(request.rendered_revision);

  // Checked (and normalised) before it is stored.
  const bool stored = reply.snapshot.has_value();
  if (stored) {
    if (reply.snapshot->revision < 1) return Error::InvalidArgument("invalid snapshot revision");
    if (Status s = Validate(reply.snapshot->directory); !s) {
      return s.error().Wrap("snapshot rejected: ");
    }
  }

  const Status s = parts.cache.Update([&](const PlayerCache& current) {
    return PlayerCache{.snapshot = stored ? std::move(reply.snapshot) : current.snapshot,
                       .weather = std::move(reply.weather),
                       .synced_at = parts.clock.Now().Utc()};
  });
  if (!s) return s.error().Wrap("cannot persist content: ");
  return stored;
}

void syncLoop(std::stop_token stop, const SyncParts& parts, const Waiter& wait,
              SyncTrigger& trigger) {
  SyncSchedule schedule;
  while (trigger.Wait(wait, stop, schedule.delay)) {
    // Taken before the exchange, so a request that arrives during it stays open and makes the next
    // Wait return at once.
    const bool asked = trigger.Begin();
    Result<bool> outcome = syncOnce(stop, parts);
    if (!outcome) {
      Log("Sync unavailable; keeping saved directory: " + outcome.error().message());
    } else if (*outcome) {
      Log("Saved new published directory");
    }
    // Needed after a failure too: SyncNow waits for a sync to end, not to succeed.
    trigger.End();
    const bool ok = outcome.has_value();
    const bool stored = ok && *outcome;
    schedule = asked ? schedule.AfterAsked(ok, stored) : schedule.After(ok, stored);
  }
}

}  // namespace signage
