/*
 * Holds one request at a time open against the server and turns its answer into a sync or a pause.
 * waitTask reads the cache's revision, waitForNews sends it and sorts the reply into news or an
 * error, and after a sync the loop reads the cache again to see whether it moved. Between rounds
 * the loop carries just the backoff ceiling, so each request starts from what the cache holds at
 * that moment.
 */
#include "signage/player/wait_task.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "signage/base/log.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/player/server_client.h"

namespace signage {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{1000};
constexpr milliseconds kMaxPause{60000};

struct WaitRequest {
  int64_t revision = 0;
};

struct WaitReply {
  bool changed = false;
  int64_t revision = 0;  // present when changed
};

}  // namespace

template <>
inline constexpr auto kJsonTable<WaitRequest> =
    MakeJsonTable<WaitRequest>(JsonField<&WaitRequest::revision>{"revision"});

template <>
inline constexpr auto kJsonTable<WaitReply> = MakeJsonTable<WaitReply>(
    JsonField<&WaitReply::changed>{"changed"}, JsonField<&WaitReply::revision>{"revision"});

namespace {

int64_t heldRevision(const CacheFile& cache) {
  // The shared pointer keeps this cache state alive while it is read, even if a sync replaces it
  // meanwhile. With no snapshot the revision sent is 0.
  const std::shared_ptr<const PlayerCache> held = cache.Current();
  return held->snapshot ? held->snapshot->revision : 0;
}

}  // namespace

milliseconds fullJitter(milliseconds ceiling) {
  // The distribution below needs its upper bound to be at least its lower one, so a negative
  // ceiling must not reach it.
  if (ceiling <= milliseconds::zero()) return milliseconds::zero();
  // Spreads the retries of many screens after an outage; not a secret.
  thread_local std::mt19937_64 bits{std::random_device{}()};
  std::uniform_int_distribution<milliseconds::rep> pick(0, ceiling.count());
  return milliseconds(pick(bits));
}

milliseconds nextWaitBackoff(milliseconds ceiling) {
  // Zero doubled is still zero, and the lower clamp lifts it to 1000 ms; later failures give 2000,
  // 4000 and so on to 32000, where 64000 is cut to 60000.
  return std::clamp(ceiling * 2, kFirstPause, kMaxPause);
}

Result<WaitNews> waitForNews(std::stop_token stop, const WaitTaskParts& parts, int64_t revision) {
  Result<std::string> body = WriteJson(WaitRequest{revision});
  if (!body) return body.error();
  Result<HttpsReply> reply =
      apiExchange(std::move(stop), parts.client, parts.config.server + "/api/player/wait",
                  parts.config.token, *body, kWaitTimeout);
  if (!reply) return reply.error();
  if (reply->status == 404) return WaitNews::kNotOffered;
  if (reply->status != 200) {
    return Error::Unavailable("server returned HTTP " + std::to_string(reply->status));
  }
  WaitReply news;
  if (Result<std::size_t> read = ReadJsonValue(reply->body, news); !read) {
    return read.error().Wrap("invalid server response: ");
  }
  return news.changed ? WaitNews::kChanged : WaitNews::kUnchanged;
}

void waitTask(std::stop_token stop, const WaitTaskParts& parts) {
  milliseconds ceiling{0};
  while (!stop.stop_requested()) {
    const int64_t sent = heldRevision(parts.cache);
    const Result<WaitNews> news = waitForNews(stop, parts, sent);
    // Tested before the result is looked at, so a wait cut short by the stop is not taken for a
    // failure.
    if (stop.stop_requested()) return;
    bool ok = news.has_value();
    if (ok && *news == WaitNews::kNotOffered) {
      Log("Server offers no live updates; syncing every 5 minutes");
      return;
    }
    if (ok && *news == WaitNews::kChanged) {
      if (!parts.sync_now(stop)) return;
      // Any move of the cache counts, not just one to the announced revision, since a newer
      // publish may land during the sync.
      ok = heldRevision(parts.cache) != sent;
    }
    if (ok) {
      ceiling = milliseconds::zero();
      continue;
    }
    ceiling = nextWaitBackoff(ceiling);
    if (!parts.wait(stop, parts.jitter(ceiling))) return;
  }
}

}  // namespace signage
