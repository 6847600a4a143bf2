// The player's sync loop: one exchange with the central server (syncOnce) and
// the schedule that repeats it (syncLoop).
#include <algorithm>
#include <mutex>
#include <utility>

#include "signage/base/log.h"
#include "signage/base/product.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/model/validate.h"
#include "signage/platform/build_target.h"
#include "signage/platform/files.h"
#include "signage/player/player.h"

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

SyncSchedule SyncSchedule::After(bool ok, bool stored_snapshot) const {
  if (!ok) return {backoff, std::min(backoff * 2, kMaxBackoff)};
  return {stored_snapshot ? kAfterSnapshot : kRegularInterval, kFirstBackoff};
}

Result<bool> Player::syncOnce(std::stop_token stop) {
  SyncRequest request;
  {
    std::lock_guard lock(mu_);
    request.revision = cache_.snapshot ? cache_.snapshot->revision : 0;
    request.rendered_revision = rendered_revision_;
    request.renderer_seen = renderer_seen_;
  }
  request.version = kVersion;
  request.platform = playerPlatform();

  SyncResponse reply;
  if (Status s = apiPost(stop, client_, config_.server + "/api/player/sync", config_.token, request,
                         reply);
      !s) {
    return s.error();
  }

  // Checked (and normalised) before the lock: the snapshot is not shared yet.
  const bool stored = reply.snapshot.has_value();
  if (stored) {
    if (reply.snapshot->revision < 1) return Error::InvalidArgument("invalid snapshot revision");
    if (Status s = Validate(reply.snapshot->directory); !s) {
      return s.error().Wrap("snapshot rejected: ");
    }
  }

  std::lock_guard lock(mu_);
  PlayerCache next;
  next.snapshot = stored ? std::move(reply.snapshot) : cache_.snapshot;
  next.weather = std::move(reply.weather);
  next.synced_at = clock_.Now().Utc();
  // The file first: memory never runs ahead of what a restart would load,
  // and a write that fails has left the old file in place.
  Result<std::string> text = WriteJson(next);
  if (!text) return text.error().Wrap("cannot persist content: ");
  if (Status s = options_.writer->Write(dir_ / "cache.json", *text, kOwnerOnly, /*flush=*/true);
      !s) {
    return s.error().Wrap("cannot persist content: ");
  }
  cache_ = std::move(next);
  return stored;
}

void Player::syncLoop(std::stop_token stop) {
  SyncSchedule schedule;
  while (options_.wait(stop, schedule.delay)) {
    Result<bool> outcome = syncOnce(stop);
    if (!outcome) {
      Log("Sync unavailable; keeping saved directory: " + outcome.error().message());
    } else if (*outcome) {
      Log("Saved new published directory");
    }
    schedule = schedule.After(outcome.has_value(), outcome && *outcome);
  }
}

}  // namespace signage
