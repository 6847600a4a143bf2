// Player: the screen player, the composition root over its parts: its
// credentials (player.json, server_client.h), the cache of the last
// published directory (cache.h), the display page's last heartbeat
// (renderer_report.h), the sync that fills the cache (sync.h) and what asks
// it for a sync now (sync_trigger.h), the wait on the server for news
// (wait_task.h), the check for new player versions (update_task.h), the
// local web service that shows the cache (local.h) and
// the page's held waits for its change (page_waits.h).
//
// NewPlayer builds it once per `player` process; pairWith makes the
// credentials beforehand. Handler keeps its established name although it
// shares it with the type http::Handler; inside Player that type is always
// written qualified.
//
// Thread safety: the three loops (sync, wait task, page waits) and the local
// service's requests run at once. The credentials and the options are
// constant after NewPlayer; the other parts lock themselves. The page waits
// read the cache under their lock, which is the only path that holds two
// locks; the cache tells them of an update with none of its own held.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/product.h"
#include "signage/base/wait.h"
#include "signage/http/response.h"
#include "signage/model/model.h"
#include "signage/model/release.h"
#include "signage/net/https_client.h"
#include "signage/platform/files.h"
#include "signage/player/cache.h"
#include "signage/player/page_waits.h"
#include "signage/player/renderer_report.h"
#include "signage/player/sync.h"
#include "signage/player/sync_trigger.h"
#include "signage/player/wait_task.h"

namespace signage {

struct PlayerOptions {
  const Clock* clock = &SystemClock::Instance();  // not owned; null: the system's
  // The client for the server; null: playerHTTP().
  std::shared_ptr<HttpsClient> client;
  Waiter wait = waitFor;  // the loops' waits; tests run their schedules with a fake
  // Where cache.json is written (null: the disk); tests fail its steps.
  FileWriter* writer = &DiskWriter::Instance();  // not owned; outlives the player
  // Measures the page's waits; null: the system's. Not owned.
  const MonotonicClock* steady = &SystemMonotonicClock::Instance();
  Jitter jitter = fullJitter;  // picks the wait task's pauses after failures
  std::chrono::milliseconds page_hold{25000};  // how long a page's wait is held at most
  // The key that signs player releases; none: updates are refused.
  std::optional<ReleaseKey> release_key = std::nullopt;
  std::string running_version = kVersion;  // what the update check reports
  std::string kept_version = "";  // which version of update.json this is; "" the installed
};

class Player {
 public:
  // Loads the credentials from dir/player.json (loadCredentials' errors),
  // then the cache from dir/cache.json (CacheFile::Open's errors).
  static Result<std::unique_ptr<Player>> New(const std::filesystem::path& dir,
                                             PlayerOptions options = {});

  // One exchange with the server: the free syncOnce over this player's parts.
  Result<bool> syncOnce(std::stop_token stop);

  // The sync loop until stop fires: the free syncLoop with options.wait.
  void syncLoop(std::stop_token stop);

  // The wait task until stop fires or the server turns out to offer no
  // waits: the free waitTask, syncing through this player's sync loop.
  void waitLoop(std::stop_token stop);

  // Ends the page's held waits as their holds end, waiting through
  // options.wait, until stop fires; then answers every one held and every
  // later one at once.
  void pageWaitLoop(std::stop_token stop);

  // The local web service's handler for the listen text ("127.0.0.1:8765"):
  // localHandler over this player's parts.
  http::AsyncHandler Handler(std::string listen);

  // The update task until stop fires or it switched to a new version, when
  // it calls switch_now: the free updateTask over this player's parts.
  void updateLoop(std::stop_token stop, std::function<void()> switch_now);

  const PlayerConfig& config() const { return config_; }
  // A copy of the current cache.
  PlayerCache cache() const;

 private:
  Player(std::filesystem::path dir, PlayerConfig config, std::unique_ptr<CacheFile> cache,
         PlayerOptions options);

  // Constant after construction.
  const std::filesystem::path dir_;
  const PlayerConfig config_;
  const PlayerOptions options_;  // every pointer set

  // Each locks itself.
  const std::unique_ptr<CacheFile> cache_;
  RendererReport renderer_;
  SyncTrigger trigger_;
  PageWaits page_waits_;

  // The loops' views of the above; fixed once built.
  const SyncParts sync_;
  const WaitTaskParts wait_;
};

inline Result<std::unique_ptr<Player>> NewPlayer(const std::filesystem::path& dir,
                                                 PlayerOptions options = {}) {
  return Player::New(dir, std::move(options));
}

}  // namespace signage
