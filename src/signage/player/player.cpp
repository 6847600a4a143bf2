/*
 * Builds the player's parts and lends them to the free functions that do the work. The sync and
 * the wait task meet in trigger_, and an update of cache_ ends the held page waits through the
 * observer set in the constructor. Each loop method blocks its thread until its stop fires or its
 * task ends. The loops and the handler work on this object's own members, so they must have
 * finished before the Player is destroyed.
 */
#include "signage/player/player.h"

#include <utility>

#include "signage/player/local.h"
#include "signage/player/server_client.h"
#include "signage/player/update_task.h"

namespace signage {
namespace {

// Callers can pass null or an empty function explicitly, which overrides the defaults in
// PlayerOptions. Replacing those here lets the constructor dereference the client and the clocks
// unchecked.
PlayerOptions withDefaults(PlayerOptions options) {
  if (options.clock == nullptr) options.clock = &SystemClock::Instance();
  if (!options.client) options.client = playerHTTP();
  if (!options.wait) options.wait = waitFor;
  if (options.writer == nullptr) options.writer = &DiskWriter::Instance();
  if (options.steady == nullptr) options.steady = &SystemMonotonicClock::Instance();
  if (!options.jitter) options.jitter = fullJitter;
  return options;
}

}  // namespace

Result<std::unique_ptr<Player>> Player::New(const std::filesystem::path& dir,
                                            PlayerOptions options) {
  // Read first, so a directory without usable credentials fails before the cache is opened.
  Result<PlayerConfig> config = loadCredentials(dir);
  if (!config) return config.error();
  // Must precede CacheFile::Open, which is given *options.writer.
  options = withDefaults(std::move(options));
  Result<std::unique_ptr<CacheFile>> cache = CacheFile::Open(dir / "cache.json", *options.writer);
  if (!cache) return cache.error();
  return std::unique_ptr<Player>(
      new Player(dir, std::move(*config), std::move(*cache), std::move(options)));
}

// Members are initialised in the order the class declares them, not the order written here.
// options_ and cache_ have to stay declared before page_waits_, sync_ and wait_, which are built
// from them. The options parameter has been moved from by then, so the later initialisers read
// options_.
Player::Player(std::filesystem::path dir, PlayerConfig config, std::unique_ptr<CacheFile> cache,
               PlayerOptions options)
    : dir_(std::move(dir)),
      config_(std::move(config)),
      options_(std::move(options)),
      cache_(std::move(cache)),
      page_waits_(*cache_, *options_.steady, options_.page_hold),
      sync_{.client = *options_.client,
            .config = config_,
            .cache = *cache_,
            .renderer = renderer_,
            .clock = *options_.clock},
      wait_{.client = *options_.client,
            .config = config_,
            .cache = *cache_,
            .sync_now = [this](std::stop_token stop) { return trigger_.SyncNow(std::move(stop)); },
            .wait = options_.wait,
            .jitter = options_.jitter} {
  // This callback and wait_'s sync_now capture this, so the object must keep its address; New
  // hands it out by unique_ptr for that. Setting the observer here means that no loop can update
  // the cache before it is in place.
  cache_->OnUpdate([this] { page_waits_.Changed(); });
}

Result<bool> Player::syncOnce(std::stop_token stop) {
  // Qualified because the member of the same name hides the free function.
  return signage::syncOnce(std::move(stop), sync_);
}

void Player::syncLoop(std::stop_token stop) {
  signage::syncLoop(std::move(stop), sync_, options_.wait, trigger_);
}

void Player::waitLoop(std::stop_token stop) { waitTask(std::move(stop), wait_); }

void Player::pageWaitLoop(std::stop_token stop) {
  // Expire runs before each pause and its result is the pause's length: with 21 s left on the
  // oldest hold it is 21000 ms, with an empty table the whole page_hold. A false return from the
  // wait ends the loop.
  while (options_.wait(stop, page_waits_.Expire())) {
  }
  // Nothing calls Expire after the loop, so requests still held could otherwise stay unanswered
  // through the shutdown.
  page_waits_.Close();
}

http::AsyncHandler Player::Handler(std::string listen) {
  return localHandler(std::move(listen), LocalParts{.cache = *cache_,
                                                    .renderer = renderer_,
                                                    .clock = *options_.clock,
                                                    .sync = trigger_,
                                                    .waits = page_waits_});
}

void Player::updateLoop(std::stop_token stop, std::function<void()> switch_now) {
  // Assembled for each call rather than kept like sync_ and wait_, because switch_now comes from
  // the caller.
  updateTask(std::move(stop), UpdateTaskParts{.client = *options_.client,
                                              .config = config_,
                                              .renderer = renderer_,
                                              .clock = *options_.clock,
                                              .wait = options_.wait,
                                              .dir = dir_,
                                              .key = options_.release_key,
                                              .platform = ThisPlatform(),
                                              .running_version = options_.running_version,
                                              .kept_version = options_.kept_version,
                                              .writer = options_.writer,
                                              .switch_now = std::move(switch_now)});
}

PlayerCache Player::cache() const { return *cache_->Current(); }

}  // namespace signage
