// The wait task: the player's long wait on the server for news. It asks
// POST /api/player/wait with the revision its cache holds; the server answers
// at once when another revision is published, or holds the request until one
// is or its hold ends. On news the task has the sync loop sync at once, so a
// publish shows within seconds; the sync loop's own schedule stays beneath it
// as the floor, and alone carries on against a server that offers no waits.
//
// Free functions over parts the Player owns, which run the task on a thread
// of its own; tests call them with fakes. Thread safety: they keep no state
// beyond the call; the cache locks itself and sync_now is the sync loop's
// SyncTrigger, which may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "signage/base/result.h"
#include "signage/base/wait.h"
#include "signage/model/model.h"
#include "signage/net/https_client.h"
#include "signage/player/cache.h"

namespace signage {

// The wait's time limit: above the server's hold (25 s), so that a held
// request ends with the server's answer rather than the client's limit.
inline constexpr std::chrono::seconds kWaitTimeout{40};

// Picks the pause after a failure: a time from zero to ceiling.
using Jitter = std::function<std::chrono::milliseconds(std::chrono::milliseconds ceiling)>;

// Full jitter: a time drawn evenly from zero to ceiling. Any thread.
std::chrono::milliseconds fullJitter(std::chrono::milliseconds ceiling);

// The ceiling of the pause after a failure, given the one after the failure
// before it (zero when the last wait succeeded): 1 s, doubled up to 60 s.
std::chrono::milliseconds nextWaitBackoff(std::chrono::milliseconds ceiling);

// What one wait learned.
enum class WaitNews {
  kChanged,     // another revision is published
  kUnchanged,   // nothing new within the hold
  kNotOffered,  // the server has no waits (404: a server of an earlier version)
};

// What the wait task uses. Not owned: the Player owns them and outlives every
// call.
struct WaitTaskParts {
  HttpsClient& client;
  const PlayerConfig& config;  // the server and the token
  const CacheFile& cache;      // the revision held
  // Has the sync loop sync now and returns once that sync has ended (true),
  // or when stop fired (false): SyncTrigger::SyncNow in the player.
  std::function<bool(std::stop_token stop)> sync_now;
  Waiter wait;    // the pauses after failures
  Jitter jitter;  // picks each pause
};

// One wait with revision, the one the player holds, under kWaitTimeout.
// Errors: apiExchange's; "server returned HTTP <n>" for a status other than
// 200 and 404; "invalid server response: <reason>".
Result<WaitNews> waitForNews(std::stop_token stop, const WaitTaskParts& parts, int64_t revision);

// Waits with the cache's revision, again and again, until stop fires:
//   - unchanged: waits again at once;
//   - changed: has the sync loop sync (sync_now), then waits again at once;
//     a change that sync did not take (the cache still holds the revision
//     the wait was sent with) counts as a failure, so a server that keeps
//     announcing what the player cannot store never makes it spin;
//   - failure (any error, 401 and 403 included): pauses for jitter(ceiling),
//     the ceiling 1 s after the first failure, doubled up to 60 s, and back
//     to the start after a success;
//   - not offered: logs "Server offers no live updates; syncing every 5
//     minutes" and returns.
// The stop ends the task at once, abandoning a wait in flight.
void waitTask(std::stop_token stop, const WaitTaskParts& parts);

}  // namespace signage
