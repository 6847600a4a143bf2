// The sync trigger: a request ends the loop's wait, is never lost when it
// comes during a sync, and SyncNow returns once a sync begun after it has
// ended; against a running sync loop, the asked-for sync is the scheduled
// one's exchange and the schedule follows it.
#include "signage/player/sync_trigger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "signage/player/cache.h"
#include "signage/player/sync.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(SyncTriggerTest, ARequestEndsTheWaitOrSkipsItAndIsNeverLost) {
  SyncTrigger trigger;
  std::stop_source stop;
  int waits = 0;
  bool woken = false;
  bool fire_while_waiting = false;
  const Waiter wait = [&](std::stop_token token, milliseconds) {
    ++waits;
    if (fire_while_waiting) trigger.Fire();
    woken = token.stop_requested();
    return !woken;
  };

  // Nothing asked: the wait runs its course, and the sync is a scheduled one.
  EXPECT_TRUE(trigger.Wait(wait, stop.get_token(), 300s));
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(woken);
  EXPECT_FALSE(trigger.Begin());
  trigger.End();

  // Asked before the wait: no wait at all.
  trigger.Fire();
  EXPECT_TRUE(trigger.Wait(wait, stop.get_token(), 300s));
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(trigger.Begin());
  trigger.End();

  // Asked during the wait: it ends at once.
  fire_while_waiting = true;
  EXPECT_TRUE(trigger.Wait(wait, stop.get_token(), 300s));
  EXPECT_EQ(waits, 2);
  EXPECT_TRUE(woken);
  fire_while_waiting = false;
  EXPECT_TRUE(trigger.Begin());

  // Asked during a sync: answered by the next one, which follows at once.
  trigger.Fire();
  trigger.End();
  EXPECT_TRUE(trigger.Wait(wait, stop.get_token(), 300s));
  EXPECT_EQ(waits, 2);
  EXPECT_TRUE(trigger.Begin());
  trigger.End();

  // The stop ends a wait and SyncNow, also when it fired before.
  stop.request_stop();
  EXPECT_FALSE(trigger.Wait(wait, stop.get_token(), 300s));
  EXPECT_FALSE(trigger.SyncNow(stop.get_token()));
}

// The loop waits through a waiter that never elapses, so every sync after
// the first is one that SyncNow asked for.
TEST(SyncTriggerTest, SyncNowWakesTheLoopAndReturnsOnceItsSyncHasEnded) {
  TempDir tmp;
  FakeClock clock;
  Result<std::unique_ptr<CacheFile>> cache =
      CacheFile::Open(tmp.path() / "cache.json", DiskWriter::Instance());
  ASSERT_TRUE(cache) << cache.error().message();
  std::mutex mu;
  std::condition_variable cv;
  test::ScriptedClient client;
  client.Reply(SyncResponse{test::makeSnapshot(3), std::nullopt, 300, clock.Now()});
  client.Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock.Now()});
  client.Reply(SyncResponse{test::makeSnapshot(4), std::nullopt, 300, clock.Now()});
  const PlayerConfig config{test::kServerOrigin, "0123456789abcdef01234567", test::kScreenToken};
  RendererReport renderer;
  const SyncParts parts{client, config, **cache, renderer, clock};

  std::vector<milliseconds> waits;  // protected by mu
  const Waiter wait = [&](std::stop_token stop, milliseconds d) {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
      cv.notify_all();
    }
    return test::untilStopped(stop, d);
  };
  SyncTrigger trigger;
  std::stop_source stop;
  test::LogCapture log;
  std::thread loop([&] { syncLoop(stop.get_token(), parts, wait, trigger); });
  // A sync is done once the loop waits after it. (Asked before that, the
  // next sync would follow without a wait.)
  const auto waiting = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return waits.size() == n; });
  };
  EXPECT_TRUE(waiting(2));
  // Each returns after exactly one more sync.
  EXPECT_TRUE(trigger.SyncNow(stop.get_token()));
  EXPECT_EQ(client.requests().size(), 2u);
  EXPECT_EQ(client.lastSync().revision, 3);
  EXPECT_TRUE(waiting(3));
  EXPECT_TRUE(trigger.SyncNow(stop.get_token()));
  EXPECT_EQ(client.requests().size(), 3u);
  EXPECT_EQ((*cache)->Current()->snapshot->revision, 4);
  stop.request_stop();
  loop.join();

  // The same exchange as a scheduled sync, told apart only by the revision.
  const std::vector<HttpsRequest> sent = client.requests();
  for (const HttpsRequest& r : sent) {
    EXPECT_EQ(r.url, sent[0].url);
    EXPECT_EQ(r.headers, sent[0].headers);
  }
  // First call at once, then the 3 s follow-up of a new snapshot, kept by
  // the sync that brought nothing, and again after the one that did.
  EXPECT_EQ(waits, (std::vector<milliseconds>{0s, 3s, 3s, 3s}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Saved new published directory",
                                                   "Saved new published directory"}));
}

}  // namespace
}  // namespace signage
