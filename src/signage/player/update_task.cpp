#include "signage/player/update_task.h"

#include <algorithm>
#include <utility>

#include "signage/base/log.h"
#include "signage/json/json_reader.h"
#include "signage/model/update_exchange.h"
#include "signage/platform/tokens.h"
#include "signage/player/server_client.h"
#include "signage/player/update_offer.h"

namespace signage {
namespace {

constexpr std::filesystem::perms kExecutable =
    std::filesystem::perms::owner_all;

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Keeps the outcome for the next check-in. A record that cannot be written
// loses only the report; the player goes on as it is.
void remember(const UpdateTaskParts& parts, UpdateRecord& record, UpdateCheckOutcome outcome) {
  Log("player update " + outcome.version + " " + outcome.result +
      (outcome.reason.empty() ? "" : ": " + outcome.reason));
  record.outcome = std::move(outcome);
  if (Status s = SaveUpdateRecord(parts.dir, record, *parts.writer); !s) {
    Log("update.json: " + s.error().message());
  }
}

// Fetches the offered file with the screen token; the bytes only when the
// exchange itself worked (a failure here is retried, not refused).
Result<std::string> download(std::stop_token stop, const UpdateTaskParts& parts,
                             const UpdateOfferBody& offer, const ReleaseManifest& manifest) {
  HttpsRequest req;
  req.url = parts.config.server + offer.url;
  req.headers = {{"Authorization", "Bearer " + parts.config.token}};
  req.timeout = kDownloadTimeout;
  // One byte over the manifest's size tells a longer file from a right one.
  Result<HttpsReply> reply =
      parts.client.Send(req, static_cast<std::size_t>(manifest.size) + 1, std::move(stop));
  if (!reply) return reply.error();
  if (reply->status != 200) {
    return Error::Unavailable("server returned HTTP " + std::to_string(reply->status));
  }
  return std::move(reply->body);
}

// Keeps the checked file and its manifest in versions/<version>/, then makes
// it current in one write of the record.
Status switchTo(const UpdateTaskParts& parts, UpdateRecord& record, const UpdateOfferBody& offer,
                const std::string& bytes) {
  const std::filesystem::path dir = VersionDir(parts.dir, offer.version);
  if (Status s = parts.writer->Write(dir / PlayerExeName(), bytes, kExecutable, true); !s) {
    return s;
  }
  if (Status s = parts.writer->Write(dir / "manifest.json", offer.manifest, kOwnerOnly, true); !s) {
    return s;
  }
  UpdateRecord next = record;
  next.previous = record.current;
  next.current = offer.version;
  next.step = kUpdateTrial;
  next.trial_since = parts.clock.Now().Utc();
  next.trial_starts = 0;
  next.outcome.reset();
  if (Status s = SaveUpdateRecord(parts.dir, next, *parts.writer); !s) return s;
  record = std::move(next);
  PruneVersions(parts.dir, {record.current, record.previous});
  return {};
}

// Takes an offer, or says why not. Returns whether the process now switches.
UpdateStep takeOffer(std::stop_token stop, const UpdateTaskParts& parts, UpdateRecord& record,
                     const UpdateOfferBody& offer) {
  if (offer.version == parts.running_version) return UpdateStep::kIdle;
  // A version that failed here, or was refused, was reported already.
  if (!offer.rollback && contains(record.failed, offer.version)) return UpdateStep::kIdle;
  const std::string digest = hashToken(offer.manifest);
  if (contains(record.refused, digest)) return UpdateStep::kIdle;
  const auto refuse = [&](std::string reason) {
    record.refused.push_back(digest);
    if (record.refused.size() > 8) record.refused.erase(record.refused.begin());
    remember(parts, record, {offer.version, "refused", std::move(reason)});
    return UpdateStep::kReport;
  };
  if (!parts.key) return refuse("this player was built without a release key");
  Result<ReleaseManifest> manifest = CheckOffer(
      offer, {*parts.key, parts.platform, parts.running_version, parts.clock.Now().Utc()});
  if (!manifest) {
    if (manifest.error().code() == ErrorCode::kUnavailable) return UpdateStep::kIdle;  // later
    return refuse(manifest.error().message());
  }
  Result<std::string> bytes = download(stop, parts, offer, *manifest);
  if (!bytes) {
    Log("player update " + offer.version + ": download failed: " + bytes.error().message());
    return UpdateStep::kRetry;
  }
  if (Status s = CheckReleaseFile(*manifest, *bytes); !s) return refuse(s.error().message());
  if (Status s = switchTo(parts, record, offer, *bytes); !s) {
    Log("player update " + offer.version + ": " + s.error().message());
    return UpdateStep::kRetry;
  }
  Log("Switching to player version " + offer.version);
  parts.switch_now();
  return UpdateStep::kSwitched;
}

}  // namespace

UpdateRound updateRound(std::stop_token stop, const UpdateTaskParts& parts, const Time& started) {
  Result<UpdateRecord> loaded = LoadUpdateRecord(parts.dir);
  if (!loaded) {
    Log(loaded.error().message());
    return {UpdateStep::kRetry};
  }
  UpdateRecord& record = *loaded;
  const bool on_trial = record.step == kUpdateTrial && !record.current.empty() &&
                        record.current == parts.kept_version;

  UpdateCheckRequest request{parts.running_version, parts.platform, record.outcome, std::nullopt};
  if (const Time seen = parts.renderer.Last().seen; !seen.IsZero()) request.renderer_seen = seen;
  Result<std::string> body = WriteJson(request);
  if (!body) return {UpdateStep::kRetry};
  Result<HttpsReply> reply = apiExchange(stop, parts.client, parts.config.server + "/api/player/update",
                                         parts.config.token, *body);
  if (!reply) return {UpdateStep::kRetry};
  if (reply->status == 404) return {UpdateStep::kRetry};  // a server without updates
  UpdateCheckReply answer;
  if (reply->status != 200 || reply->body_truncated || !ReadJson(reply->body, answer, {.allow_trailing = true})) {
    return {UpdateStep::kRetry};
  }
  if (request.outcome) {
    // Reported; a failed write only means it is reported again.
    record.outcome.reset();
    (void)SaveUpdateRecord(parts.dir, record, *parts.writer);
  }

  if (on_trial) {
    // Checked in just now; the page must have drawn since this start.
    if (parts.renderer.Last().seen.Before(started)) return {UpdateStep::kIdle};
    record.step.clear();
    record.trial_starts = 0;
    remember(parts, record, {record.current, "installed", ""});
    return {UpdateStep::kReport};
  }
  const std::chrono::seconds after{std::max<int64_t>(answer.check_seconds, 10)};
  if (!answer.offer) return {UpdateStep::kIdle, after};
  return {takeOffer(stop, parts, record, *answer.offer), after};
}

void updateTask(std::stop_token stop, const UpdateTaskParts& parts) {
  const Time started = parts.clock.Now().Utc();
  for (;;) {
    const UpdateRound round = updateRound(stop, parts, started);
    if (round.step == UpdateStep::kSwitched) return;
    std::chrono::milliseconds pause = round.check_after;
    if (round.step == UpdateStep::kRetry) pause = kUpdateRetry;
    if (round.step == UpdateStep::kReport) pause = std::chrono::milliseconds(0);
    Result<UpdateRecord> record = LoadUpdateRecord(parts.dir);
    if (record && record->step == kUpdateTrial && !record->current.empty() &&
        record->current == parts.kept_version) {
      pause = kTrialCheckInterval;
    }
    if (!parts.wait(stop, pause)) return;
  }
}

}  // namespace signage
