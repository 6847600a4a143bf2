// The player's local web service, driven through its handler without
// sockets: the host and origin guard and its headers, the heartbeat's content
// type and body rules and its check-in, the screen and health replies, the
// page's held wait, and the fall-through of everything else to the embedded
// pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "signage/http/json_reply.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/platform/files.h"
#include "signage/player/player.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using namespace std::chrono_literals;
using test::ScriptedClient;

// The address given to Handler, which the guard compares with a request's host character by
// character.
constexpr char kListen[] = "127.0.0.1:8765";
// The zero time, which the replies show as long as there has been no heartbeat or no sync.
constexpr char kZero[] = "0001-01-01T00:00:00Z";
constexpr char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// Each test has a player of its own in a temporary directory, with a scripted client in place of
// the server and a clock that moves when the test says so. Requests go straight into the player's
// handler.
class PlayerLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::writePlayerConfig(tmp_.path()));
    player_ = test::openPlayer(tmp_.path(), client_, clock_);
    ASSERT_NE(player_, nullptr);
    handler_ = player_->Handler(kListen);
  }

  // A request as the display page sends it: the exact host, no Origin on
  // GET, the exact origin and JSON on POST.
  static http::Request Make(std::string method, std::string path, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    // All three get the bare path. A test that needs a query adds it afterwards, as PageWait does.
    r.target = r.path = r.raw_path = std::move(path);
    r.host = kListen;
    r.body = std::move(body);
    r.remote_address = "127.0.0.1";
    if (r.method == "POST") {
      r.headers.Set("Origin", std::string("http://") + kListen);
      r.headers.Set("Content-Type", "application/json");
    }
    return r;
  }
  // Waits until the reply is there, so a page wait that the player holds would block the test
  // here; Start is for those.
  http::Response Do(const http::Request& r) const {
    return http::awaitReply([&](http::Respond respond) { handler_(r, std::move(respond)); });
  }
  // Starts r, which may be held: its reply comes through the future.
  std::future<http::Response> Start(const http::Request& r) const {
    // The callback may outlive this call while the request is held, and its shared pointer keeps
    // the promise alive until then. A second reply to the same request would make set_value throw.
    auto reply = std::make_shared<std::promise<http::Response>>();
    std::future<http::Response> out = reply->get_future();
    handler_(r, [reply](http::Response res) { reply->set_value(std::move(res)); });
    return out;
  }
  static http::Request PageWait(std::string query) {
    http::Request r = Make("GET", "/api/wait");
    r.query = std::move(query);
    // The query is put into the target as well, while path stays /api/wait.
    r.target += "?" + r.query;
    return r;
  }
  // A wait of zero seconds only asks whether the reply has come, so it can be used on held
  // requests.
  static bool Ready(const std::future<http::Response>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Reopens the player with waiter as its loops' waits.
  void Reopen(Waiter waiter) {
    // The old player is ended before another opens the same directory. The handler still belongs
    // to the old one until it is replaced below, so no request may be made in between.
    player_.reset();
    player_ = test::openPlayer(tmp_.path(), client_, clock_, std::move(waiter));
    ASSERT_NE(player_, nullptr);
    handler_ = player_->Handler(kListen);
  }

  // Health's rendererSeen, or "" on a bad reply.
  std::string rendererSeen() const {
    const http::Response h = Do(Make("GET", "/healthz"));
    const std::string_view key = R"("rendererSeen":")";
    const std::size_t at = h.body.find(key);
    if (h.status != 200 || at == std::string::npos) return "";
    // Cuts out the text between the end of the key and the next quote, which is the time as health
    // wrote it.
    return h.body.substr(at + key.size(), h.body.find('"', at + key.size()) - at - key.size());
  }
  // The renderedRevision the next sync reports.
  int64_t reportedRevision() {
    // The sync needs a scripted reply, and this one brings neither a snapshot nor weather. The
    // sync itself reports the revision of the last recorded heartbeat, or 0 if there was none.
    client_->Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock_.Now()});
    EXPECT_TRUE(player_->syncOnce({}));
    return client_->lastSync().rendered_revision;
  }
  // A time that cannot be formatted gives an empty string, which does not match the times in the
  // replies.
  static std::string timeText(const Time& t) {
    Result<std::string> s = FormatTime(t);
    return s ? *s : "";
  }

  // Members are destroyed in reverse order, so the handler goes before its player, and the player
  // before the client, the clock and the directory it was opened with. Keep that order when adding
  // members.
  TempDir tmp_;
  FakeClock clock_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::unique_ptr<Player> player_;
  http::AsyncHandler handler_;
};

TEST_F(PlayerLocalTest, GuardRefusesForeignHostsAndOriginsWithoutTheHeaders) {
  struct Case {
    std::string method, path, host, origin;
    int status;
    std::string error;  // "" for a request that passes
  };
  const std::string kHost = "Local player host required.";
  const std::string kOrigin = "Local player origin required.";
  // Host and origin are compared as exact text, so another spelling of the same machine, a missing
  // port or a slash at the end is refused. The host comes first: with both foreign, the reply
  // complains of the host. A request without an Origin passes, also on POST, but the text "null"
  // does not.
  const Case kCases[] = {
      {"GET", "/api/screen", "localhost:8765", "", 403, kHost},
      {"GET", "/api/screen", "127.0.0.1:8766", "", 403, kHost},
      {"GET", "/api/screen", "127.0.0.1", "", 403, kHost},
      {"GET", "/api/screen", "", "", 403, kHost},
      {"GET", "/api/screen", "[::1]:8765", "", 403, kHost},
      {"GET", "/display.html", "LOCALHOST:8765", "", 403, kHost},
      {"POST", "/api/heartbeat", "evil.example:8765", "http://evil.example:8765", 403, kHost},
      {"GET", "/api/screen", kListen, "http://evil.example", 403, kOrigin},
      {"GET", "/healthz", kListen, "http://localhost:8765", 403, kOrigin},
      {"POST", "/api/heartbeat", kListen, "https://127.0.0.1:8765", 403, kOrigin},
      {"POST", "/api/heartbeat", kListen, "http://127.0.0.1:8765/", 403, kOrigin},
      {"POST", "/api/heartbeat", kListen, "null", 403, kOrigin},
      {"GET", "/display.js", kListen, "http://127.0.0.1", 403, kOrigin},
      {"GET", "/api/wait", "localhost:8765", "", 403, kHost},
      {"GET", "/api/wait", kListen, "http://evil.example", 403, kOrigin},
      {"GET", "/api/screen", kListen, "", 200, ""},
      {"GET", "/api/screen", kListen, "http://127.0.0.1:8765", 200, ""},
      {"POST", "/api/heartbeat", kListen, "http://127.0.0.1:8765", 200, ""},
      {"POST", "/api/heartbeat", kListen, "", 200, ""},
      {"GET", "/display.html", kListen, "", 200, ""},
      {"GET", "/nowhere", kListen, "", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path + " host=" + c.host + " origin=" + c.origin);
    http::Request r = Make(c.method, c.path, "{}");
    r.host = c.host;
    // Make sets an Origin on POST, so it is taken off first; an empty origin in the table then
    // means that the header is absent.
    r.headers.Remove("Origin");
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    const http::Response res = Do(r);
    EXPECT_EQ(res.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, R"({"error":")" + c.error + "\"}\n");
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
      EXPECT_FALSE(res.headers.Has("Cache-Control"));
      EXPECT_FALSE(res.headers.Has("X-Content-Type-Options"));
      EXPECT_FALSE(res.headers.Has("Content-Security-Policy"));
    } else {
      // These headers are on every reply that got past the guard, the 404 for an unknown path
      // included.
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.headers.Get("Content-Security-Policy"), kPolicy);
    }
  }
  // No refused heartbeat was recorded.
  clock_.Advance(1min);
  EXPECT_EQ(reportedRevision(), 0);
}

TEST_F(PlayerLocalTest, HeartbeatNeedsAJsonContentTypeBeforeItsBodyIsRead) {
  struct Case {
    const char* type;  // nullptr: no Content-Type header
    int status;
  };
  // The type must match from the first character and in lower case, with parameters allowed after
  // a semicolon. A leading blank or a missing last letter is enough for 415.
  const Case kCases[] = {
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"application/json;charset=UTF-8", 200},
      {"text/plain", 415},
      {"text/plain; charset=utf-8", 415},
      {nullptr, 415},
      {"", 415},
      {"Application/JSON", 415},
      {"application/jso", 415},
      {" application/json", 415},
  };
  int64_t revision = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type == nullptr ? "(none)" : c.type);
    // Each case sends a number not used before, 1 for the first, so a value left by an earlier
    // heartbeat cannot pass for this one.
    ++revision;
    // Moves the clock so that a recorded heartbeat shows a time other than the one before it, and
    // a refused one can be told by the old time.
    clock_.Advance(1s);
    const std::string before = rendererSeen();
    http::Request r =
        Make("POST", "/api/heartbeat", R"({"revision":)" + std::to_string(revision) + "}");
    // Make has set a type already. After the removal nullptr means no header at all, while ""
    // sends an empty one.
    r.headers.Remove("Content-Type");
    if (c.type != nullptr) r.headers.Set("Content-Type", c.type);
    const http::Response res = Do(r);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    if (c.status == 200) {
      EXPECT_EQ(res.body, "{\"ok\":true}\n");
      EXPECT_EQ(rendererSeen(), timeText(clock_.Now()));
      EXPECT_EQ(reportedRevision(), revision);
    } else {
      EXPECT_EQ(res.body, "{\"error\":\"JSON required\"}\n");
      EXPECT_EQ(rendererSeen(), before);
    }
    // Refused before reading: a body decode would refuse gets 415 too.
    if (c.status == 415) {
      r.body = "not json";
      EXPECT_EQ(Do(r).status, 415);
    }
  }
}

TEST_F(PlayerLocalTest, HeartbeatBodyFollowsTheDecodeRules) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Text after a complete object gets the second message. The last row is a good object of 14
  // bytes followed by kMaxBodyBytes blanks, so the whole is over the limit, and it gets that same
  // message and not the one that speaks of size.
  const Case kCases[] = {
      {R"({"revision":1,"extra":2})", 400, "Invalid or oversized request."},
      {R"({"revision":"7"})", 400, "Invalid or oversized request."},
      {R"({"revision":1.5})", 400, "Invalid or oversized request."},
      {"", 400, "Invalid or oversized request."},
      {"[1]", 400, "Invalid or oversized request."},
      {R"({"revision":1} {})", 400, "Invalid request body."},
      {std::string(R"({"revision":1})") + std::string(http::kMaxBodyBytes, ' '), 400,
       "Invalid request body."},
  };
  for (const Case& c : kCases) {
    // Cuts the text short, as the padded body would flood the output of a failing test.
    SCOPED_TRACE(c.body.substr(0, 40));
    const http::Response res = Do(Make("POST", "/api/heartbeat", c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, R"({"error":")" + c.error + "\"}\n");
    // A refused body must not count as the page being alive, so the time stays at zero through all
    // the cases.
    EXPECT_EQ(rendererSeen(), kZero);
  }
  EXPECT_EQ(reportedRevision(), 0);
}

TEST_F(PlayerLocalTest, HeartbeatRecordsWhateverRevisionAndTheTime) {
  // 999 while the cache holds revision 4: recorded as sent.
  client_->Reply(SyncResponse{test::makeSnapshot(4), std::nullopt, 300, clock_.Now()});
  ASSERT_TRUE(player_->syncOnce({}));
  clock_.Advance(20s);
  // The heartbeat says what the page shows, and it is not checked against the cache. The member's
  // name is found in upper case too.
  ASSERT_EQ(Do(Make("POST", "/api/heartbeat", R"({"REVISION":999})")).status, 200);
  const std::string first = timeText(clock_.Now());
  EXPECT_EQ(rendererSeen(), first);
  EXPECT_EQ(reportedRevision(), 999);

  // An empty object and a literal null count as revision 0, at the new time.
  for (const char* body : {"{}", "null", " { } \n"}) {
    SCOPED_TRACE(body);
    // Puts a 5 in place first, so the 0 read afterwards must come from the body under test and not
    // from a fresh player.
    ASSERT_EQ(Do(Make("POST", "/api/heartbeat", R"({"revision":5})")).status, 200);
    clock_.Advance(15s);
    ASSERT_EQ(Do(Make("POST", "/api/heartbeat", body)).status, 200);
    EXPECT_EQ(rendererSeen(), timeText(clock_.Now()));
    EXPECT_EQ(reportedRevision(), 0);
  }
}

TEST_F(PlayerLocalTest, ScreenAndHealthBeforeTheFirstSync) {
  const http::Response screen = Do(Make("GET", "/api/screen"));
  EXPECT_EQ(screen.status, 200);
  EXPECT_EQ(screen.headers.Get("Content-Type"), "application/json");
  // Before the first sync the page gets status 200 with the members present and null, so it can
  // tell an empty cache from a failed call.
  EXPECT_EQ(screen.body,
            std::string(R"({"snapshot":null,"weather":null,"syncedAt":")") + kZero + "\"}\n");

  const http::Response health = Do(Make("GET", "/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.body, std::string(R"({"cached":false,"rendererSeen":")") + kZero +
                             R"(","syncedAt":")" + kZero + R"(","version":"0.1.0"})" + "\n");
}

TEST_F(PlayerLocalTest, ScreenAndHealthShowTheCacheAndNothingElse) {
  // The expected cache carries the clock's time as it stands now. The sync below runs before the
  // clock moves, so the player stores the same time.
  const PlayerCache cache{test::makeSnapshot(4), test::makeWeather(71), clock_.Now()};
  client_->Reply(SyncResponse{cache.snapshot, cache.weather, 300, clock_.Now()});
  ASSERT_TRUE(player_->syncOnce({}));
  // Puts 30 s between the sync and the heartbeat, so that health would show it if it mixed up the
  // two times.
  clock_.Advance(30s);
  ASSERT_EQ(Do(Make("POST", "/api/heartbeat", R"({"revision":4})")).status, 200);

  const http::Response screen = Do(Make("GET", "/api/screen"));
  EXPECT_EQ(screen.status, 200);
  Result<std::string> text = WriteJson(cache);
  ASSERT_TRUE(text);
  EXPECT_EQ(screen.body, *text + "\n");
  // The token stays with the player; the display page has no use for it and must not find it in
  // the reply.
  EXPECT_EQ(screen.body.find(test::kScreenToken), std::string::npos);
  EXPECT_EQ(screen.body.find("127.0.0.1:9870"), std::string::npos);

  const http::Response health = Do(Make("GET", "/healthz"));
  EXPECT_EQ(health.body, R"({"cached":true,"rendererSeen":")" + timeText(clock_.Now()) +
                             R"(","syncedAt":")" + timeText(cache.synced_at) +
                             R"(","version":"0.1.0"})" + "\n");
}

TEST_F(PlayerLocalTest, OtherMethodsAndPathsGoToThePages) {
  struct Case {
    std::string method, path;
    int status;
    std::string type;
  };
  // A known path with another method is not answered with 405. It falls through to the pages,
  // which have no such file, and so gives 404.
  const Case kCases[] = {
      {"GET", "/api/heartbeat", 404, "text/plain; charset=utf-8"},
      {"POST", "/api/screen", 404, "text/plain; charset=utf-8"},
      {"POST", "/healthz", 404, "text/plain; charset=utf-8"},
      {"PUT", "/api/heartbeat", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/sync", 404, "text/plain; charset=utf-8"},
      {"GET", "/display.html", 200, "text/html; charset=utf-8"},
      {"GET", "/display.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/", 200, "text/html; charset=utf-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const http::Response res = Do(Make(c.method, c.path, "{}"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found");
    }
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  }
  // None of the requests with a wrong method was taken for a heartbeat.
  EXPECT_EQ(rendererSeen(), kZero);
}

TEST_F(PlayerLocalTest, WaitAnswersAtOnceUnlessThePageShowsTheCachedRevision) {
  ASSERT_NO_FATAL_FAILURE(
      client_->Reply(SyncResponse{test::makeSnapshot(4), std::nullopt, 300, clock_.Now()}));
  ASSERT_TRUE(player_->syncOnce({}));
  struct Case {
    std::string query;
    int status;     // 0: held
    std::string body;
  };
  const std::string kFour = "{\"revision\":4}\n";
  const std::string kInvalid = "{\"error\":\"Invalid revision.\"}\n";
  // The cache holds revision 4, so a wait that names 4 is held and any other number is answered.
  // The value must be plain digits: 0004 reads as 4, while a sign, a fraction or a percent escape
  // is refused, and so is a number of twenty nines, which does not fit in 64 bits.
  const Case kCases[] = {
      {"revision=3", 200, kFour},
      {"revision=5", 200, kFour},
      {"", 200, kFour},  // no revision: 0
      {"t=9", 200, kFour},
      {"revision=5&revision=4", 200, kFour},  // the first counts
      {"revision=4", 0, ""},
      {"revision=0004", 0, ""},
      {"t=9&revision=4", 0, ""},
      {"revision=", 400, kInvalid},
      {"revision=x", 400, kInvalid},
      {"revision=-4", 400, kInvalid},
      {"revision=+4", 400, kInvalid},
      {"revision=4.0", 400, kInvalid},
      {"revision=%34", 400, kInvalid},
      {"revision=99999999999999999999", 400, kInvalid},
  };
  // Three of the rows are held side by side. A later page wait does not answer an earlier one,
  // unlike the waits of a screen at the server.
  std::vector<std::future<http::Response>> held;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    std::future<http::Response> reply = Start(PageWait(c.query));
    // Checked without waiting: a held request must not be ready yet, and any other must be
    // answered by the time the handler returns.
    ASSERT_EQ(Ready(reply), c.status != 0);
    if (c.status == 0) {
      held.push_back(std::move(reply));
      continue;
    }
    const http::Response res = reply.get();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.headers.Get("Content-Security-Policy"), kPolicy);
  }
  // A sync that stores nothing new still changes the cache: the held waits
  // learn the revision it holds.
  client_->Reply(SyncResponse{std::nullopt, test::makeWeather(60), 300, clock_.Now()});
  ASSERT_TRUE(player_->syncOnce({}));
  for (std::future<http::Response>& reply : held) {
    ASSERT_TRUE(Ready(reply));
    const http::Response res = reply.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kFour);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  }
  // And a new snapshot is told as such.
  std::future<http::Response> reply = Start(PageWait("revision=4"));
  ASSERT_FALSE(Ready(reply));
  // The new snapshot raises the cached revision from 4 to 5, and the reply is there once the sync
  // returns.
  client_->Reply(SyncResponse{test::makeSnapshot(5), std::nullopt, 300, clock_.Now()});
  ASSERT_TRUE(player_->syncOnce({}));
  ASSERT_TRUE(Ready(reply));
  EXPECT_EQ(reply.get().body, "{\"revision\":5}\n");
}

// The page waits' loop on the test's thread: its waiter moves the fake clock
// to the next hold's end, then stops the loop, which closes the waits.
TEST_F(PlayerLocalTest, AHeldWaitEndsWithItsHoldAndTheRestWithTheStop) {
  std::vector<std::chrono::milliseconds> waits;
  std::stop_source stop;
  // The waiter is handed over when the player is opened, so the test needs a new player. It notes
  // how long the loop wants to sleep and moves the fake clock by that much, so no real time
  // passes.
  ASSERT_NO_FATAL_FAILURE(Reopen([&](std::stop_token token, std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 2) {
      // The stop is requested before the token is read, so this returns false, which tells the
      // loop that its wait was cut short.
      stop.request_stop();
      return !token.stop_requested();
    }
    clock_.Advance(d);
    return true;
  }));
  // The player has no snapshot, which counts as revision 0, so a page that shows 0 is held.
  std::future<http::Response> first = Start(PageWait("revision=0"));
  clock_.Advance(10s);
  std::future<http::Response> second = Start(PageWait("revision=0"));
  ASSERT_FALSE(Ready(first));
  ASSERT_FALSE(Ready(second));
  // Returns once the waiter has asked for the stop. The holds last 25 s and began at 0 s and 10 s:
  // the loop sleeps from 10 s to 25 s for the first, then wants 10 s more for the second, which
  // ends at 35 s.
  player_->pageWaitLoop(stop.get_token());
  // The first's hold ended 15 s on, the second stopped 10 s before its own.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{15s, 10s}));
  for (std::future<http::Response>* reply : {&first, &second}) {
    ASSERT_TRUE(Ready(*reply));
    const http::Response res = reply->get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"revision\":0}\n");
  }
  // Closed: a wait now is answered at once.
  EXPECT_EQ(Do(PageWait("revision=0")).body, "{\"revision\":0}\n");
}

// With the sync loop running on a waiter that never elapses, only a check-in
// can bring a second sync; each sync changes the cache, which answers the
// page's held wait, so the test learns of it without polling.
TEST_F(PlayerLocalTest, AHeartbeatShowingTheCachedRevisionChecksInAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Reopen(test::untilStopped));
  client_->Reply(SyncResponse{test::makeSnapshot(4), std::nullopt, 300, clock_.Now()});
  // The second reply is for the sync that the heartbeat brings about; the first is for the sync
  // the loop makes when it starts.
  client_->Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock_.Now()});
  std::future<http::Response> first = Start(PageWait("revision=0"));
  std::stop_source stop;
  std::thread loop([&] { player_->syncLoop(stop.get_token()); });
  // The 30 s are real time and are used up only when something fails. The result is kept instead
  // of asserted, since leaving the test with the thread still joinable would end the whole
  // program.
  const bool synced = first.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(synced);
  // get() would block for ever on a reply that never came, so it is called only after the wait
  // succeeded.
  if (synced) {
    EXPECT_EQ(first.get().body, "{\"revision\":4}\n");
  }

  // Started before the heartbeat, so that the sync it causes is what answers this wait.
  std::future<http::Response> checked_in = Start(PageWait("revision=4"));
  EXPECT_FALSE(Ready(checked_in));
  EXPECT_EQ(Do(Make("POST", "/api/heartbeat", R"({"revision":4})")).status, 200);
  EXPECT_EQ(checked_in.wait_for(30s), std::future_status::ready);
  stop.request_stop();
  // The client's record is read after the join, when the loop can no longer add to it. Exactly two
  // requests mean that the heartbeat caused one sync and no more.
  loop.join();
  EXPECT_EQ(client_->requests().size(), 2u);
  EXPECT_EQ(client_->lastSync().rendered_revision, 4);
}

// The screen call sees one whole cache, old or new, while syncs replace it
// and heartbeats come in.
TEST_F(PlayerLocalTest, ScreenNeverSeesAMixWhileSyncing) {
  constexpr int kSyncs = 40;
  std::vector<std::string> wholes;
  for (int i = 1; i <= kSyncs; ++i) {
    // Snapshot and weather both carry i, so a reply made of two different syncs equals none of the
    // expected texts. The clock stands still throughout, which lets the texts be written before
    // the syncs run.
    const PlayerCache c{test::makeSnapshot(i, 1 + i % 42), test::makeWeather(i), clock_.Now()};
    client_->Reply(SyncResponse{c.snapshot, c.weather, 300, clock_.Now()});
    Result<std::string> text = WriteJson(c);
    ASSERT_TRUE(text);
    wholes.push_back(*text + "\n");
  }
  // Read before the syncs begin, since the reader may well see the empty cache first.
  const std::string empty = Do(Make("GET", "/api/screen")).body;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string body = Do(Make("GET", "/api/screen")).body;
      ++reads;
      // Counts instead of asserting in the thread; the result is checked once, after the join.
      // Snapshot 3 with the weather of 4, for example, would be neither empty nor in the list and
      // would count as mixed.
      if (body != empty && std::find(wholes.begin(), wholes.end(), body) == wholes.end()) ++mixed;
      Do(Make("POST", "/api/heartbeat", R"({"revision":3})"));
    }
  });
  for (int i = 0; i < kSyncs; ++i) ASSERT_TRUE(player_->syncOnce({}));
  // Set after the last sync, so the reader goes on reading through all forty replacements.
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace signage
