// The live path through the whole player, its three loops on threads of
// their own, against an in-process stand-in for the server that holds each
// wait until a publish: a publish reaches the page's held wait without the
// schedule's help, the stop answers the page and ends every loop, and against
// a server without waits the wait task ends by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/player/player.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

struct WaitBody {
  int64_t revision = 0;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<WaitBody> =
    MakeJsonTable<WaitBody>(JsonField<&WaitBody::revision>{"revision"});

namespace {

using namespace std::chrono_literals;

constexpr char kListen[] = "127.0.0.1:8765";

// The server's side of the sync and the wait, as the protocol states them:
// a sync brings the published snapshot when the player holds another
// revision; a wait is answered once the published revision is not the
// player's, and held until then (no hold's end: the tests do not need it).
// Without waits, the wait path answers 404 as an earlier server does.
class LiveServer final : public HttpsClient {
 public:
  explicit LiveServer(bool offers_waits) : offers_waits_(offers_waits) {}

  void Publish(int64_t revision) {
    std::lock_guard lock(mu_);
    published_ = revision;
    cv_.notify_all();
  }
  int waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t, std::stop_token stop) override {
    if (stop.stop_requested()) return Error::Cancelled("request cancelled");
    std::unique_lock lock(mu_);
    if (req.url == std::string(test::kServerOrigin) + "/api/player/sync") {
      SyncRequest in;
      EXPECT_TRUE(ReadJson(req.body, in));
      SyncResponse out{std::nullopt, std::nullopt, 300, Time::FromUnix(1735689600)};
      if (in.revision != published_) out.snapshot = test::makeSnapshot(published_);
      return ok(WriteJson(out));
    }
    if (req.url == std::string(test::kServerOrigin) + "/api/player/wait" && offers_waits_) {
      ++waits_;
      WaitBody in;
      EXPECT_TRUE(ReadJson(req.body, in));
      if (!cv_.wait(lock, stop, [&] { return published_ != in.revision; })) {
        return Error::Cancelled("request cancelled");
      }
      return ok(R"({"changed":true,"revision":)" + std::to_string(published_) + "}");
    }
    return HttpsReply{.status = 404, .location = "", .body = "404 page not found"};
  }

 private:
  static HttpsReply ok(Result<std::string> body) {
    EXPECT_TRUE(body);
    return HttpsReply{.status = 200, .location = "", .body = body ? *body : ""};
  }

  const bool offers_waits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Protected by mu_.
  int64_t published_ = 1;
  int waits_ = 0;
};

class PlayerLiveTest : public ::testing::Test {
 protected:
  void open(bool offers_waits) {
    ASSERT_NO_FATAL_FAILURE(test::writePlayerConfig(tmp_.path()));
    server_ = std::make_shared<LiveServer>(offers_waits);
    // No wait elapses: the schedule never brings a sync after the first.
    player_ = test::openPlayer(tmp_.path(), server_, clock_, test::untilStopped);
    ASSERT_NE(player_, nullptr);
    handler_ = player_->Handler(kListen);
  }

  // The page's GET /api/wait?revision=<shown>; the reply's revision comes
  // through the future, -1 for a reply other than 200.
  std::future<int64_t> pageWait(int64_t shown) {
    http::Request r;
    r.method = "GET";
    r.path = r.raw_path = "/api/wait";
    r.query = "revision=" + std::to_string(shown);
    r.target = r.path + "?" + r.query;
    r.host = kListen;
    auto reply = std::make_shared<std::promise<int64_t>>();
    std::future<int64_t> out = reply->get_future();
    handler_(r, [reply](http::Response res) {
      WaitBody body;
      const bool read = res.status == 200 && ReadJson(res.body, body).has_value();
      reply->set_value(read ? body.revision : -1);
    });
    return out;
  }

  // The revision a page showing `shown` learns next, or -2 after the guard.
  static int64_t next(std::future<int64_t>& reply) {
    return reply.wait_for(30s) == std::future_status::ready ? reply.get() : -2;
  }

  TempDir tmp_;
  FakeClock clock_;
  std::shared_ptr<LiveServer> server_;
  std::unique_ptr<Player> player_;
  http::AsyncHandler handler_;
};

TEST_F(PlayerLiveTest, APublishReachesThePageAtOnceAndTheStopEndsEverything) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  std::stop_source stop;
  std::thread loops[] = {
      std::thread([&] { player_->syncLoop(stop.get_token()); }),
      std::thread([&] { player_->waitLoop(stop.get_token()); }),
      std::thread([&] { player_->pageWaitLoop(stop.get_token()); }),
  };
  // The first sync stores revision 1, which the empty page learns.
  std::future<int64_t> first = pageWait(0);
  EXPECT_EQ(next(first), 1);

  // Publishing 2 while the page shows 1. Syncs that bring nothing new (the
  // wait task's first, sent before the cache held 1) may answer a wait with
  // 1 again; the page then waits anew, as the display page does.
  std::future<int64_t> shown = pageWait(1);
  server_->Publish(2);
  int64_t learned = next(shown);
  for (int i = 0; i < 5 && learned == 1; ++i) {
    shown = pageWait(1);
    learned = next(shown);
  }
  EXPECT_EQ(learned, 2);
  const PlayerCache held = player_->cache();
  EXPECT_EQ(held.snapshot ? held.snapshot->revision : 0, 2);

  // The stop answers the page's held wait and ends the loops, the wait held
  // by the server included.
  std::future<int64_t> last = pageWait(2);
  stop.request_stop();
  for (std::thread& t : loops) t.join();
  EXPECT_EQ(next(last), 2);
  EXPECT_GE(server_->waits(), 1);
}

TEST_F(PlayerLiveTest, AgainstAServerWithoutWaitsTheWaitTaskEndsAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  test::LogCapture log;
  std::stop_source never;
  player_->waitLoop(never.get_token());  // returns by itself
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Server offers no live updates; syncing every 5 minutes"});
  EXPECT_EQ(server_->waits(), 0);
}

}  // namespace
}  // namespace signage
