// The player's sync: the retry schedule, one exchange against a scripted
// server (what is sent, what is stored, what is refused, and that the file is
// written before memory changes), and the loop driven by a fake waiter.
// The cases that need the POSIX file system are in sync_posix_test.cpp.
#include "signage/player/sync.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "signage/base/ascii.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/platform/files.h"
#include "signage/player/player.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedClient;

// Walks one schedule through a series of outcomes. A failure waits for the current backoff and
// then doubles it up to 300 seconds: 15, 30, 60, 120, 240, then 300 because 480 exceeds the limit.
// A success resets the backoff to 15 and waits 300 seconds, or only 3 when it brought a snapshot.
TEST(SyncScheduleTest, BacksOffOnFailureAndResetsOnSuccess) {
  struct Step {
    bool ok;
    bool snapshot;
    int delay;    // seconds, after the step
    int backoff;  // seconds, after the step
  };
  const Step kSteps[] = {
      {false, false, 15, 30},   {false, false, 30, 60},   {false, false, 60, 120},
      {false, false, 120, 240}, {false, false, 240, 300}, {false, false, 300, 300},
      {false, false, 300, 300}, {true, false, 300, 15},   {false, false, 15, 30},
      {true, true, 3, 15},      {true, true, 3, 15},      {true, false, 300, 15},
      {false, false, 15, 30},   {true, true, 3, 15},
  };
  // A fresh schedule has no delay, so the first call is due at once, while the first failure would
  // already wait 15 seconds.
  SyncSchedule s;
  EXPECT_EQ(s.delay, 0s);
  EXPECT_EQ(s.backoff, 15s);
  int i = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(testing::Message()
                 << "step " << i++ << " ok=" << step.ok << " snapshot=" << step.snapshot);
    // Each result is the input of the next step, so the rows depend on their order and cannot be
    // rearranged on their own.
    s = s.After(step.ok, step.snapshot);
    EXPECT_EQ(s.delay, std::chrono::seconds(step.delay));
    EXPECT_EQ(s.backoff, std::chrono::seconds(step.backoff));
  }
}

// Covers a call made on request, outside the timed rhythm. A success without a snapshot keeps the
// delay but resets the backoff, so 120/240 becomes 120/15. With a delay of 0 there is nothing to
// keep, and the usual 300 is used. A snapshot gives 3 seconds, and a failure backs off as in the
// timed case: 60/120 becomes 120/240.
TEST(SyncScheduleTest, AnAskedCallKeepsTheDelayUnlessItBringsNewsOrFails) {
  struct Case {
    int delay, backoff;  // seconds, before the call
    bool ok, snapshot;
    int want_delay, want_backoff;
  };
  const Case kCases[] = {
      {3, 15, true, false, 3, 15},     {300, 15, true, false, 300, 15},
      {120, 240, true, false, 120, 15}, {0, 15, true, false, 300, 15},
      {300, 15, true, true, 3, 15},    {300, 15, false, false, 15, 30},
      {60, 120, false, false, 120, 240},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "delay=" << c.delay << " backoff=" << c.backoff
                                    << " ok=" << c.ok << " snapshot=" << c.snapshot);
    // Each case starts from its own schedule, unlike the walk above, so cases can be added or
    // moved freely.
    const SyncSchedule s = SyncSchedule{std::chrono::seconds(c.delay),
                                        std::chrono::seconds(c.backoff)}
                               .AfterAsked(c.ok, c.snapshot);
    EXPECT_EQ(s.delay, std::chrono::seconds(c.want_delay));
    EXPECT_EQ(s.backoff, std::chrono::seconds(c.want_backoff));
  }
}

TEST(PlayerPlatformTest, NamesThisBuildsTarget) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(playerPlatform(), "linux/amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(playerPlatform(), "linux/arm64");
#elif defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
  EXPECT_EQ(playerPlatform(), "windows/amd64");
#else
  // On other targets the exact name is not pinned, only that no part of it is reported as unknown.
  EXPECT_EQ(playerPlatform().find("unknown"), std::string::npos) << playerPlatform();
#endif
}

// A paired player against the scripted server.
class SyncOnceTest : public test::PlayerFixture {};

// Checks the request twice: first from an empty player, byte for byte, then after a snapshot and a
// heartbeat, as a parsed value.
TEST_F(SyncOnceTest, PostsWhatThePlayerHoldsAndHasSeen) {
  client_->Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock_.Now()});
  ASSERT_TRUE(player_->syncOnce({}));

  const std::vector<HttpsRequest> sent = client_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9870/api/player/sync");
  bool json = false, bearer = false;
  for (const auto& [name, value] : sent[0].headers) {
    // Header names are compared without regard to case, as HTTP defines them; the values must
    // match exactly.
    if (EqualFoldAscii(name, "Content-Type")) json = value == "application/json";
    if (EqualFoldAscii(name, "Authorization")) bearer = value == "Bearer " + test::kScreenToken;
  }
  EXPECT_TRUE(json);
  EXPECT_TRUE(bearer);
  // A player that holds nothing and has had no heartbeat sends zeros.
  EXPECT_EQ(sent[0].body, std::string(R"({"revision":0,"renderedRevision":0,)") +
                              R"("rendererSeen":"0001-01-01T00:00:00Z","version":"0.1.0",)" +
                              R"("platform":")" + playerPlatform() + R"("})");

  // Then it holds revision 4 and its page reported 999 (not compared with
  // the cache), and says so.
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  // The heartbeat goes through the player's own local handler, so the renderer's revision and time
  // take the same path as a report from a real page.
  http::AsyncHandler local = player_->Handler("127.0.0.1:8765");
  http::Request beat;
  beat.method = "POST";
  beat.path = beat.raw_path = beat.target = "/api/heartbeat";
  beat.host = "127.0.0.1:8765";
  beat.headers.Set("Content-Type", "application/json");
  beat.body = R"({"revision":999})";
  // The clock moves both before the heartbeat and after it. The reported time can then only match
  // the moment of the heartbeat, not that of the stored snapshot or of the sync.
  clock_.Advance(90s);
  const Time beat_time = clock_.Now();
  // The handler answers through a callback, and awaitReply turns that into a result, so the
  // heartbeat has been answered before the sync is made.
  ASSERT_EQ(http::awaitReply([&](http::Respond r) { local(beat, std::move(r)); }).status, 200);
  clock_.Advance(10s);
  client_->Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock_.Now()});
  ASSERT_TRUE(player_->syncOnce({}));
  const SyncRequest last = client_->lastSync();
  // Revision 4 comes from the cache and 999 from the page; the two are sent side by side without
  // being reconciled.
  EXPECT_EQ(last, (SyncRequest{4, 999, beat_time, "0.1.0", playerPlatform()}));
}

// Follows a snapshot from the reply through validation into memory, into the file and back out of
// it after a restart.
TEST_F(SyncOnceTest, StoresANewSnapshotNormalisedAndWritesItCompact) {
  Snapshot sent = test::makeSnapshot(4);
  // Untrimmed and out of order: Validate trims and sorts before storing.
  sent.directory.tenants =
      std::vector<Tenant>{{"b", " 200 ", "  Zeta Labs "}, {"a", "100", "Alpha Dental"}};
  // The server's time is set far from the player's clock, so the check of the cache below shows
  // which of the two is stored.
  client_->Reply(SyncResponse{sent, test::makeWeather(71), 300, Time::FromUnix(1)});
  clock_.Advance(5min);
  Result<bool> r = player_->syncOnce({});
  ASSERT_TRUE(r) << r.error().message();
  // The value true says that a new snapshot was stored; a success without one returns false.
  EXPECT_TRUE(*r);

  Snapshot want = sent;
  want.directory.tenants =
      std::vector<Tenant>{{"a", "100", "Alpha Dental"}, {"b", "200", "Zeta Labs"}};
  const PlayerCache cache = player_->cache();
  // The stored time is the player's own clock after the five-minute step, not the time that the
  // server sent.
  EXPECT_EQ(cache, (PlayerCache{want, test::makeWeather(71), clock_.Now()}));

  Result<std::string> written = WriteJson(cache);
  ASSERT_TRUE(written);
  EXPECT_EQ(cacheFile(), *written);  // compact, no final line feed

  // A restarted player loads exactly what was stored.
  player_.reset();
  open();
  EXPECT_EQ(player_->cache(), cache);
}

// A reply is taken as a whole or not at all. The refused snapshots arrive with valid weather of
// 50, and the cached 70 must survive, because storing the weather alone would mix two replies.
TEST_F(SyncOnceTest, RefusedRepliesStoreNothingNotEvenWeather) {
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));

  Snapshot zero = test::makeSnapshot(0);
  Snapshot negative = test::makeSnapshot(-3);
  // One more than the 42 tenants that the layout allows.
  Snapshot crowded = test::makeSnapshot(5, 43);
  Snapshot untitled = test::makeSnapshot(5);
  // Spaces only: trimming leaves an empty title, which falls below the minimum of one character.
  // The revision is valid, so the title alone causes the refusal.
  untitled.directory.title = "   ";
  struct Case {
    const char* name;
    // A function and not a ready reply, so that each reply is queued only when its own case runs.
    std::function<void()> script;
    std::string error;
  };
  const Case kCases[] = {
      {"revision 0",
       [&] {
         client_->Reply(SyncResponse{zero, test::makeWeather(50), 300, clock_.Now()});
       },
       "invalid snapshot revision"},
      {"negative revision",
       [&] {
         client_->Reply(SyncResponse{negative, test::makeWeather(50), 300, clock_.Now()});
       },
       "invalid snapshot revision"},
      {"43 tenants",
       [&] {
         client_->Reply(SyncResponse{crowded, test::makeWeather(50), 300, clock_.Now()});
       },
       "snapshot rejected: The fixed layout supports 1–42 tenants. Reduce the list before "
       "publishing."},
      {"blank title",
       [&] {
         client_->Reply(SyncResponse{untitled, test::makeWeather(50), 300, clock_.Now()});
       },
       "snapshot rejected: Building title must contain 1–64 characters."},
      {"revoked", [&] { client_->Reply(403, R"({"error":"revoked"})"); },
       "server returned HTTP 403"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round, because the successful sync that ends a round updates the cache's
    // time.
    const PlayerCache before = player_->cache();
    const std::string file_before = cacheFile();
    c.script();
    // With the clock moved on, a refused reply that still touched the stored time would show up in
    // the comparison.
    clock_.Advance(1min);
    Result<bool> r = player_->syncOnce({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(player_->cache(), before);
    EXPECT_EQ(cacheFile(), file_before);
    // The next call still reports the revision held.
    client_->Reply(SyncResponse{std::nullopt, test::makeWeather(70), 300, clock_.Now()});
    ASSERT_TRUE(player_->syncOnce({}));
    EXPECT_EQ(client_->lastSync().revision, 4);
  }
}

// The reply is given as raw JSON, with an explicit null for the weather and no snapshot member at
// all.
TEST_F(SyncOnceTest, NullWeatherClearsTheWeatherAndKeepsTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  const PlayerCache before = player_->cache();
  clock_.Advance(300s);
  client_->Reply(200, R"({"weather":null,"pollSeconds":300,"serverTime":"2025-01-01T00:05:00Z"})");
  Result<bool> r = player_->syncOnce({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  const PlayerCache after = player_->cache();
  // Three different outcomes in one value: the snapshot stays, the weather is cleared and the time
  // moves to the present. The file is then checked against the same value.
  EXPECT_EQ(after, (PlayerCache{before.snapshot, std::nullopt, clock_.Now()}));
  Result<std::string> written = WriteJson(after);
  ASSERT_TRUE(written);
  EXPECT_EQ(cacheFile(), *written);
}

// The player does not compare revisions for order: with 4 in the cache, a reply with 2 replaces
// both the snapshot and the weather. What the server publishes decides, even when its numbers go
// back.
TEST_F(SyncOnceTest, ALowerRevisionIsStoredLikeAnyOther) {
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(2, 60));
  const PlayerCache cache = player_->cache();
  ASSERT_TRUE(cache.snapshot);
  EXPECT_EQ(*cache.snapshot, test::makeSnapshot(2));
  EXPECT_EQ(cache.weather, test::makeWeather(60));
}

// cache.json failing at each step of its write: before the rename the sync
// fails and cache and file keep the old content; after it (the directory
// flush) the new content is in place, so the cache takes it and the sync
// succeeds. A restarted player loads what the running one holds.
TEST_F(SyncOnceTest, AFailureAtEachWriteStepLeavesCacheAndFileAgreeing) {
  FailingWriter writer;
  // Replaces the fixture's player with one that writes through the failing writer, which is still
  // working normally when the first snapshot is stored.
  player_ = test::openPlayer(dir(), client_, clock_, waitFor, &writer);
  ASSERT_NE(player_, nullptr);
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  // The revision known to be held. It grows only when a step's change stands, so a snapshot that
  // was refused is offered again with the same number, for example 5 until it is stored and then
  // 6.
  int64_t revision = 4;
  for (const WriteStepCase& c : kWriteStepCases) {
    SCOPED_TRACE(writeStepName(c.step));
    const PlayerCache before = player_->cache();
    const std::string file_before = cacheFile();
    client_->Reply(
        SyncResponse{test::makeSnapshot(revision + 1), test::makeWeather(50), 300, clock_.Now()});
    clock_.Advance(1min);
    writer.FailAt(c.step);
    Result<bool> r = player_->syncOnce({});
    // Cleared before the checks, so that the failure belongs to this one write and the player can
    // be opened again below.
    writer.FailAt(std::nullopt);
    if (c.stands) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(*r);
      ++revision;
      EXPECT_EQ(player_->cache().snapshot->revision, revision);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "cannot persist content: " +
                                         std::string(writeStepName(c.step)) + " " +
                                         (dir() / "cache.json").string() + ": input/output error");
      EXPECT_EQ(player_->cache(), before);
      EXPECT_EQ(cacheFile(), file_before);
    }
    // Holds for both outcomes: the file is exactly the compact JSON of whatever the player has in
    // memory.
    Result<std::string> written = WriteJson(player_->cache());
    ASSERT_TRUE(written);
    EXPECT_EQ(cacheFile(), *written);
    const PlayerCache held = player_->cache();
    // The restarted player also serves the next round, which therefore begins from what was really
    // on disk.
    player_.reset();
    player_ = test::openPlayer(dir(), client_, clock_, waitFor, &writer);
    ASSERT_NE(player_, nullptr);
    EXPECT_EQ(player_->cache(), held);
  }
}

// A write refused before it starts, as a full or read-only disk refuses it,
// and refused again on the next call: memory keeps the old cache each time,
// so every call asks for the revision held, and the snapshot is stored once
// the disk takes writes again.
TEST_F(SyncOnceTest, ARefusedWriteLeavesMemoryAsItWasUntilTheDiskTakesItAgain) {
  FailingWriter writer;
  player_ = test::openPlayer(dir(), client_, clock_, waitFor, &writer);
  ASSERT_NE(player_, nullptr);
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  const PlayerCache before = player_->cache();
  const std::string file_before = cacheFile();

  writer.fail = true;
  // The second attempt shows that the first left nothing behind: the same revision is requested,
  // and the same error, cache and file are seen.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    client_->Reply(SyncResponse{test::makeSnapshot(5), test::makeWeather(50), 300, clock_.Now()});
    clock_.Advance(1min);
    Result<bool> r = player_->syncOnce({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot persist content: write " +
                                       (dir() / "cache.json").string() +
                                       ": no space left on device");
    EXPECT_EQ(client_->lastSync().revision, 4);
    EXPECT_EQ(player_->cache(), before);
    EXPECT_EQ(cacheFile(), file_before);
  }
  writer.fail = false;
  // The same snapshot is accepted once the writer works again, without reopening the player.
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(5, 50));
  // The request was sent before the reply was stored, so it still names revision 4 although the
  // cache now holds 5.
  EXPECT_EQ(client_->lastSync().revision, 4);
  EXPECT_EQ(player_->cache().snapshot->revision, 5);
}

// Runs the whole loop on the test's own thread. The waiter replaces sleeping: it records each
// delay, advances the fake clock and ends the loop when the script is used up.
TEST(SyncLoopTest, WaitsOnTheScheduleAndLogsOutcomes) {
  TempDir tmp;
  FakeClock clock;
  ASSERT_NO_FATAL_FAILURE(test::writePlayerConfig(tmp.path()));
  auto client = std::make_shared<ScriptedClient>();
  // Seven failures, a new snapshot, the follow-up without one, a failure, a
  // quiet success.
  client->Fail(Error::Unavailable("connection refused"));
  for (int i = 0; i < 5; ++i) client->Reply(503, "");
  client->Fail(Error::Unavailable("connection refused"));
  client->Reply(SyncResponse{test::makeSnapshot(7), std::nullopt, 300, clock.Now()});
  client->Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock.Now()});
  client->Reply(502, "");
  client->Reply(SyncResponse{std::nullopt, std::nullopt, 300, clock.Now()});
  // Counted before the loop starts, as each call takes one reply from the script: 11 in all.
  const std::size_t calls = client->pending();

  std::vector<std::chrono::milliseconds> waits;
  std::stop_source stop;
  const Waiter waiter = [&](std::stop_token token, std::chrono::milliseconds d) {
    // The loop has to hand the waiter a token tied to a stop source; with an empty one, a real
    // wait could not be cut short.
    EXPECT_TRUE(token.stop_possible());
    waits.push_back(d);
    clock.Advance(d);
    // Stop once every scripted call has been made.
    if (client->pending() == 0) stop.request_stop();
    return !token.stop_requested();
  };
  std::unique_ptr<Player> player = test::openPlayer(tmp.path(), client, clock, waiter);
  ASSERT_NE(player, nullptr);
  // Started after the player is opened, so that the line count below covers the loop alone.
  test::LogCapture log;
  player->syncLoop(stop.get_token());

  EXPECT_EQ(client->requests().size(), calls);
  // There is one wait before each of the 11 calls and one after the last. The first is 0, the
  // seven failures give 15 up to 300 twice, the snapshot gives 3, the quiet follow-up 300, the
  // single failure starts again at 15, and the last success gives 300.
  const std::vector<std::chrono::milliseconds> want = {0s,   15s,  30s, 60s,  120s, 240s,
                                                       300s, 300s, 3s,  300s, 15s,  300s};
  EXPECT_EQ(waits, want);
  const std::string kUnavailable = "Sync unavailable; keeping saved directory: ";
  const std::vector<std::string> lines = log.lines();
  // Seven failures, one saved snapshot and the later 502 make nine lines; the two successes
  // without a snapshot log nothing.
  ASSERT_EQ(lines.size(), 9u);
  // The first and the seventh failure never got a reply, so they are worded as connection
  // failures, while the five between them name the HTTP status.
  for (int i : {0, 6}) {
    EXPECT_EQ(lines[i].rfind(kUnavailable + "server connection failed: ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("connection refused"), std::string::npos) << lines[i];
  }
  for (int i = 1; i < 6; ++i) EXPECT_EQ(lines[i], kUnavailable + "server returned HTTP 503");
  EXPECT_EQ(lines[7], "Saved new published directory");
  EXPECT_EQ(lines[8], kUnavailable + "server returned HTTP 502");
  // The failure and the quiet successes after the snapshot have not displaced it.
  EXPECT_EQ(player->cache().snapshot->revision, 7);
}

// The first delay is 0, so the loop must notice the stop even when there is nothing to wait for.
// No reply is scripted, and the client must not see a single request.
TEST(SyncLoopTest, ReturnsWithoutCallingWhenStoppedBeforeTheFirstCall) {
  TempDir tmp;
  FakeClock clock;
  ASSERT_NO_FATAL_FAILURE(test::writePlayerConfig(tmp.path()));
  auto client = std::make_shared<ScriptedClient>();
  std::stop_source stop;
  stop.request_stop();
  // The real waiter: a stop that has already fired ends the loop at once.
  std::unique_ptr<Player> player = test::openPlayer(tmp.path(), client, clock);
  ASSERT_NE(player, nullptr);
  player->syncLoop(stop.get_token());
  EXPECT_TRUE(client->requests().empty());
}

}  // namespace
}  // namespace signage
