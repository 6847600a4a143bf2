// The wait task: what it does after each kind of answer (one scripted
// sequence, the pauses drawn through an injected jitter), the range of the
// full jitter, and the stop ending it at once wherever it is.
#include "signage/player/wait_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "signage/base/ascii.h"
#include "signage/player/cache.h"
#include "signage/player/sync.h"
#include "signage/player/sync_trigger.h"
#include "tests/player_fakes.h"
#include "tests/scripted_https_client.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string kWaitUrl = std::string(test::kServerOrigin) + "/api/player/wait";
const std::string kSyncUrl = std::string(test::kServerOrigin) + "/api/player/sync";

// Set once by one thread, awaited by another.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Await() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The task over a fresh cache; its syncs are syncOnce over the same client.
class WaitTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<CacheFile>> opened =
        CacheFile::Open(tmp_.path() / "cache.json", DiskWriter::Instance());
    ASSERT_TRUE(opened) << opened.error().message();
    cache_ = std::move(*opened);
  }

  WaitTaskParts parts(HttpsClient& client, Waiter wait, Jitter jitter,
                      std::function<bool(std::stop_token)> sync_now = nullptr) {
    if (!sync_now) {
      sync_now = [this, &client](std::stop_token stop) {
        (void)syncOnce(stop, SyncParts{client, config_, *cache_, renderer_, clock_});
        return true;
      };
    }
    return WaitTaskParts{client,           config_,         *cache_, std::move(sync_now),
                         std::move(wait), std::move(jitter)};
  }

  int64_t held() const {
    const std::shared_ptr<const PlayerCache> c = cache_->Current();
    return c->snapshot ? c->snapshot->revision : 0;
  }

  TempDir tmp_;
  FakeClock clock_;
  const PlayerConfig config_{test::kServerOrigin, "0123456789abcdef01234567", test::kScreenToken};
  std::unique_ptr<CacheFile> cache_;
  RendererReport renderer_;
};

TEST_F(WaitTaskTest, AnswersEachReplyAndPausesOnlyAfterFailures) {
  test::ScriptedClient client;
  const auto changed = [&](int64_t r) {
    client.Reply(200, R"({"changed":true,"revision":)" + std::to_string(r) + "}");
  };
  const auto stores = [&](int64_t r) {
    client.Reply(SyncResponse{test::makeSnapshot(r), std::nullopt, 300, clock_.Now()});
  };
  const auto status = [&](int s) { return [&client, s] { client.Reply(s, ""); }; };
  const auto refused = [&] { client.Fail(Error::Unavailable("connection refused")); };
  struct Step {
    const char* what;
    std::function<void()> script;  // the wait's reply, then the sync's if it syncs
    int64_t sent;                  // the revision the wait carries
    bool syncs;
    int pause;  // the ceiling of the pause after it, in seconds; 0: none
  };
  const Step kSteps[] = {
      {"unchanged", [&] { client.Reply(200, R"({"changed":false})"); }, 0, false, 0},
      {"changed, sync stores it", [&] { changed(5); stores(5); }, 0, true, 0},
      {"503", status(503), 5, false, 1},
      {"no connection", refused, 5, false, 2},
      {"401", status(401), 5, false, 4},
      {"403", status(403), 5, false, 8},
      {"not JSON", [&] { client.Reply(200, "<html></html>"); }, 5, false, 16},
      {"500", status(500), 5, false, 32},
      {"502", status(502), 5, false, 60},
      {"503 again", status(503), 5, false, 60},
      {"unchanged, unknown member", [&] { client.Reply(200, R"({"changed":false,"x":1})"); }, 5,
       false, 0},
      {"no connection after a success", refused, 5, false, 1},
      {"changed, sync fails", [&] { changed(6); client.Reply(503, ""); }, 5, true, 2},
      {"changed, sync brings nothing",
       [&] {
         changed(6);
         client.Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock_.Now()});
       },
       5, true, 4},
      {"changed, sync stores it", [&] { changed(6); stores(6); }, 5, true, 0},
      {"unchanged at the new revision", [&] { client.Reply(200, R"({"changed":false})"); }, 6,
       false, 0},
      {"404: no waits on this server", status(404), 6, false, 0},
  };
  for (const Step& s : kSteps) s.script();

  std::vector<milliseconds> ceilings, pauses;
  std::stop_source stop;
  const Jitter jitter = [&](milliseconds ceiling) {
    ceilings.push_back(ceiling);
    return ceiling / 4;
  };
  const Waiter wait = [&](std::stop_token token, milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() > 30) stop.request_stop();  // a task that never ends
    return !token.stop_requested();
  };
  test::LogCapture log;
  waitTask(stop.get_token(), parts(client, wait, jitter));

  EXPECT_FALSE(stop.stop_requested()) << "ended by the 404, not by the stop";
  EXPECT_EQ(client.pending(), 0u);
  const std::vector<HttpsRequest> sent = client.requests();
  std::vector<milliseconds> want_ceilings, want_pauses;
  std::size_t i = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    ASSERT_LT(i, sent.size());
    const HttpsRequest& w = sent[i++];
    EXPECT_EQ(w.method, "POST");
    EXPECT_EQ(w.url, kWaitUrl);
    EXPECT_EQ(w.body, R"({"revision":)" + std::to_string(s.sent) + "}");
    EXPECT_EQ(w.timeout, std::optional<milliseconds>(40s));
    int matched = 0;
    for (const auto& [name, value] : w.headers) {
      if (EqualFoldAscii(name, "Authorization") && value == "Bearer " + test::kScreenToken) {
        ++matched;
      }
      if (EqualFoldAscii(name, "Content-Type") && value == "application/json") ++matched;
    }
    EXPECT_EQ(matched, 2);
    if (s.syncs) {
      ASSERT_LT(i, sent.size());
      EXPECT_EQ(sent[i].url, kSyncUrl);
      EXPECT_FALSE(sent[i].timeout);  // the sync keeps the client's limit
      ++i;
    }
    if (s.pause > 0) {
      want_ceilings.push_back(std::chrono::seconds(s.pause));
      want_pauses.push_back(milliseconds(std::chrono::seconds(s.pause)) / 4);
    }
  }
  EXPECT_EQ(i, sent.size());
  EXPECT_EQ(ceilings, want_ceilings);
  EXPECT_EQ(pauses, want_pauses);
  EXPECT_EQ(held(), 6);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Server offers no live updates; syncing every 5 minutes"});
}

TEST(FullJitterTest, DrawsFromZeroToTheCeiling) {
  for (const milliseconds ceiling : {0ms, 1ms, 1000ms, 60000ms}) {
    SCOPED_TRACE(ceiling.count());
    std::set<milliseconds> drawn;
    for (int i = 0; i < 500; ++i) {
      const milliseconds d = fullJitter(ceiling);
      EXPECT_GE(d, 0ms);
      EXPECT_LE(d, ceiling);
      drawn.insert(d);
    }
    // Spread over the range: 500 draws from 1001 values or more give some
    // 400 distinct ones; fewer than 100 does not happen by chance.
    if (ceiling >= 1000ms) {
      EXPECT_GT(drawn.size(), 100u);
    }
  }
}

// The stop ends the task at once in each place it can be: a wait held by
// the server, a pause after a failure, a sync it waits for, or before it
// starts. Each case's task runs on a thread that the stop must let join.
TEST_F(WaitTaskTest, TheStopEndsItAtOnceWhereverItIs) {
  enum Where { kHeldWait, kPause, kSync, kBeforeStart };
  for (const Where where : {kHeldWait, kPause, kSync, kBeforeStart}) {
    SCOPED_TRACE(where);
    test::ScriptedHttpsClient client;
    if (where == kHeldWait) client.Set(kWaitUrl, {.hold = true});
    if (where == kPause) {
      client.Set(kWaitUrl, {.reply = HttpsReply{.status = 503, .location = "", .body = ""}});
    }
    if (where == kSync) {
      client.Set(kWaitUrl, {.reply = HttpsReply{
                                .status = 200, .location = "", .body = R"({"changed":true})"}});
    }
    Signal there;
    SyncTrigger no_loop;  // nothing syncs: SyncNow waits for the stop
    const Waiter pause = [&](std::stop_token stop, milliseconds d) {
      there.Set();
      return waitFor(stop, d);
    };
    const auto sync_now = [&](std::stop_token stop) {
      there.Set();
      return no_loop.SyncNow(stop);
    };
    std::stop_source stop;
    if (where == kBeforeStart) stop.request_stop();
    std::thread task([&, p = parts(client, pause, [](milliseconds) { return 1h; }, sync_now)] {
      waitTask(stop.get_token(), p);
    });
    if (where == kHeldWait) {
      EXPECT_TRUE(client.AwaitHeld());
    } else if (where != kBeforeStart) {
      EXPECT_TRUE(there.Await());
    }
    stop.request_stop();
    task.join();
    EXPECT_EQ(client.sent().size(), where == kBeforeStart ? 0u : 1u);
  }
}

}  // namespace
}  // namespace signage
