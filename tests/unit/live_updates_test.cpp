// The live path driven through the server without sockets: the screens'
// waits (answers, holds on the fake monotonic clock, replacement, revocation,
// the stop, gone clients), what a wait does to the screen's status and
// liveness, and the console's event feed with its cursor rules and its
// screen and building events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/platform/tokens.h"
#include "signage/server/event_feed.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The tests compare bodies byte for byte, so the closing newline belongs to the expected text here
// and in changedTo.
constexpr char kNoChange[] = "{\"changed\":false}\n";
constexpr char kRevoked[] = "Screen authorization was revoked or is invalid.";

// Builds the exact body of a reply that reports news: changedTo(5) is
// {"changed":true,"revision":5} and a newline.
std::string changedTo(int64_t revision) {
  return R"({"changed":true,"revision":)" + std::to_string(revision) + "}\n";
}

// Returns the keys in the order the object holds them, so a comparison pins the order of a reply's
// members as well as their names.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// What a test needs of a paired screen: the id names it in the console's calls and in the state,
// the token authorizes its own waits and syncs.
struct Screen {
  std::string id;
  std::string token;
};

class LiveTest : public testing::Test {
 protected:
  // The state's first building becomes the seed that Pair, SaveDraft and Publish work on. The
  // ASSERT leaves SetUp when the sign-in fails, before the state is read without a session.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    seed = std::string(StateJson().at("buildings").at(0).at("id").as_string());
  }

  json::object StateJson() const { return h.StateJson(); }
  json::object DeviceJson(std::string_view id) const { return h.DeviceJson(id); }
  bool Live(std::string_view id) const { return DeviceJson(id).at("live").as_bool(); }

  // A registered, paired screen of the seed building.
  Screen Pair(std::string name = "Lobby") {
    // Registering gives the id and a code, and the code is then traded for the token. The name is
    // pasted into the JSON without escaping, so it must hold no quote or backslash.
    http::Response made =
        h.Post("/api/devices", R"({"buildingId":")" + seed + R"(","name":")" + name + R"("})");
    EXPECT_EQ(made.status, 201) << made.body;
    const json::value reg = ServerHarness::Json(made);
    http::Request r = ServerHarness::PlayerRequest(
        "/api/player/pair", R"({"code":")" + std::string(reg.at("code").as_string()) + R"("})");
    // The counter is raised before use, so the first pairing comes from the address ending in 1
    // and no two pairings of a test share one.
    r.remote_address = "198.51.100." + std::to_string(++pairings_);
    http::Response paired = h.Do(r);
    EXPECT_EQ(paired.status, 200) << paired.body;
    // An EXPECT does not leave the helper. After a refused pairing the missing token makes at()
    // throw, which ends the test here instead of handing on an empty token.
    return {std::string(reg.at("id").as_string()),
            std::string(ServerHarness::Json(paired).at("token").as_string())};
  }

  // Builds the request without sending it. With nullopt there is no Authorization header at all,
  // and the body goes in as given, so a test can pass malformed text.
  http::Request WaitRequest(std::optional<std::string> authorization, std::string body) const {
    http::Request r = ServerHarness::PlayerRequest("/api/player/wait", std::move(body));
    if (authorization) r.headers.Set("Authorization", *authorization);
    return r;
  }
  // Starts a wait and returns at once, whether it was answered or held; the caller looks at the
  // PendingReply. A default stop_token can never be stopped, so by default the client stays to the
  // end.
  std::shared_ptr<PendingReply> Wait(const Screen& s, int64_t revision,
                                     std::stop_token abandoned = {}) const {
    http::Request r =
        WaitRequest("Bearer " + s.token, R"({"revision":)" + std::to_string(revision) + "}");
    r.abandoned = std::move(abandoned);
    return h.Start(r);
  }
  // A sync goes through Do and returns its finished reply, where Wait goes through Start because
  // its reply may be held.
  http::Response Sync(const Screen& s, std::string body) const {
    http::Request r = ServerHarness::PlayerRequest("/api/player/sync", std::move(body));
    r.headers.Set("Authorization", "Bearer " + s.token);
    return h.Do(r);
  }

  int64_t DraftVersion() const {
    return StateJson().at("buildings").at(0).at("draftVersion").as_int64();
  }
  // Publishes the seed building's draft as it stands; returns the new revision.
  int64_t Publish() const {
    // The request names the draft version it publishes, so the version is read from the state
    // right before. After a failure the result is 0, which matches none of the revisions the tests
    // expect.
    http::Response r = h.Post("/api/buildings/" + seed + "/publish",
                              R"({"version":)" + std::to_string(DraftVersion()) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? ServerHarness::Json(r).at("revision").as_int64() : 0;
  }
  // Sends the draft back unchanged under its current version. The console gets a building event
  // for it, but the published revision that the screens wait on stays the same.
  void SaveDraft() const {
    const json::object b = StateJson().at("buildings").at(0).as_object();
    json::object body;
    body["version"] = b.at("draftVersion");
    body["directory"] = b.at("draft");
    http::Response r = h.Post("/api/buildings/" + seed + "/save", json::serialize(body));
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The target carries the query as a client would send it, while path and query are also set
  // apart, since no socket layer splits them here. The query is moved last, after the target was
  // built from it.
  std::shared_ptr<PendingReply> Events(std::string query = "") const {
    std::string target = "/api/events" + (query.empty() ? "" : "?" + query);
    http::Request r = h.Make("GET", target);
    r.path = r.raw_path = "/api/events";
    r.query = std::move(query);
    return h.Start(r);
  }
  // For requests that must be answered at once; a cursor with nothing after it would be held and
  // fail the first check.
  json::object EventsJson(std::string query = "") const {
    std::shared_ptr<PendingReply> p = Events(std::move(query));
    EXPECT_TRUE(p->answered()) << "held";
    http::Response r = p->reply();
    EXPECT_EQ(r.status, 200) << r.body;
    return ServerHarness::Json(r).as_object();
  }
  // The cursor a console starts from: "stream=<id>&after=<seq>".
  std::string Cursor() const {
    // A request without a cursor is answered at once with a reset that names the feed's stream and
    // its latest seq, so this never waits.
    const json::object o = EventsJson();
    return "stream=" + std::string(o.at("stream").as_string()) +
           "&after=" + std::to_string(o.at("seq").as_int64());
  }
  // The events after cursor; none when the request is held, which with
  // nothing running beside the test means there are none.
  json::array EventsAfter(const std::string& cursor) const {
    std::shared_ptr<PendingReply> p = Events(cursor);
    if (!p->answered()) return {};
    const json::object o = ServerHarness::Json(p->reply()).as_object();
    // A reset reply has an empty event list, so without this check a refused cursor would pass for
    // one with no news.
    EXPECT_FALSE(o.at("reset").as_bool());
    return o.at("events").as_array();
  }

  ServerHarness h;
  std::string seed;
  int pairings_ = 0;
};

// Rows with two faults pin the order of the checks. A short token with a bad body gives 401 and an
// unknown token with a bad body gives 403, so the token's form comes first, then whether it is
// known, and the body after both.
TEST_F(LiveTest, WaitRefusalsFollowTheSyncsChecksInItsOrder) {
  const Screen s = Pair();
  const std::string kAuth = "Screen authorization required.";
  const std::string kGood = R"({"revision":1})";
  struct Case {
    std::string label;
    std::optional<std::string> authorization;
    std::string body;
    int status;
    std::string error;
  };
  // Cutting the first character off a real token leaves 63, which fails on form, while 64 times
  // "a" has the right form and matches no screen. A good object with text after it gets another
  // message than a malformed one.
  const Case kCases[] = {
      {"no header", std::nullopt, kGood, 401, kAuth},
      {"63 characters", "Bearer " + s.token.substr(1), kGood, 401, kAuth},
      {"lower-case scheme", "bearer " + s.token, kGood, 401, kAuth},
      {"short token, bad body", "Bearer abc", "{", 401, kAuth},
      {"unknown token", "Bearer " + std::string(64, 'a'), kGood, 403, kRevoked},
      {"unknown token, bad body", "Bearer " + std::string(64, 'a'), "{", 403, kRevoked},
      {"malformed body", "Bearer " + s.token, "{", 400, "Invalid or oversized request."},
      {"empty body", "Bearer " + s.token, "", 400, "Invalid or oversized request."},
      {"other member", "Bearer " + s.token, R"({"revision":1,"version":"x"})", 400,
       "Invalid or oversized request."},
      {"trailing data", "Bearer " + s.token, kGood + " 1", 400, "Invalid request body."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<PendingReply> p = h.Start(WaitRequest(c.authorization, c.body));
    ASSERT_TRUE(p->answered());
    EXPECT_EQ(p->reply().status, c.status) << p->reply().body;
    EXPECT_EQ(ServerHarness::Error(p->reply()), c.error);
  }
  // A refused wait is not the screen being seen.
  EXPECT_FALSE(Live(s.id));
  // The first day of year 1 is the zero time that a status shows until the screen is seen for the
  // first time.
  EXPECT_EQ(DeviceJson(s.id).at("status").at("lastSeen").as_string(), "0001-01-01T00:00:00Z");

  ASSERT_TRUE(h.server->store().Update([&](State& st) -> Status {
    // Points every device at a building id that does not exist. A wait that starts in this state
    // gets 404; one that is already held when its building goes gets 403, as a later test shows.
    for (StoredDevice& d : *st.devices) d.building_id = "gone";
    return {};
  }));
  std::shared_ptr<PendingReply> p = Wait(s, 1);
  EXPECT_EQ(p->reply().status, 404);
  EXPECT_EQ(ServerHarness::Error(p->reply()), "Building not found.");
}

// The screen waits while it holds the published revision, which is 1 here, and every difference
// answers, higher or lower. {} and null name no revision and are still accepted. REVISION is taken
// as the member in another case, since an unknown member would get 400.
TEST_F(LiveTest, WaitAnswersAtOnceWhenThePlayerHoldsAnotherRevision) {
  const Screen s = Pair();
  for (const std::string body : {R"({"revision":0})", R"({"revision":2})", R"({"revision":-1})",
                                 R"({})", R"(null)", R"({"REVISION":7})"}) {
    SCOPED_TRACE(body);
    std::shared_ptr<PendingReply> p = h.Start(WaitRequest("Bearer " + s.token, body));
    ASSERT_TRUE(p->answered());
    EXPECT_EQ(p->reply().status, 200);
    EXPECT_EQ(p->reply().headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(p->reply().headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(p->reply().body, changedTo(1));
  }
}

TEST_F(LiveTest, WaitIsHeldUntilThePublishedRevisionChanges) {
  const Screen s = Pair();
  std::shared_ptr<PendingReply> p = Wait(s, 1);
  EXPECT_FALSE(p->answered());
  SaveDraft();  // a change, but not to what the screen shows
  EXPECT_FALSE(p->answered());
  // The seed starts out published at revision 1, so this publish makes it 2, and the held wait
  // must have its answer by the time the call returns.
  const int64_t revision = Publish();
  ASSERT_TRUE(p->answered());
  EXPECT_EQ(p->reply().status, 200);
  EXPECT_EQ(p->reply().body, changedTo(revision));
  EXPECT_EQ(revision, 2);
  // A change made behind the handlers' back reaches the waits too.
  std::shared_ptr<PendingReply> q = Wait(s, 2);
  ASSERT_TRUE(h.server->store().Update([](State& st) -> Status {
    // The revision jumps from 2 to 5, which shows that the reply gives the stored number and does
    // not count one up from the player's.
    st.buildings->at(0).published.revision = 5;
    return {};
  }));
  EXPECT_EQ(q->reply().body, changedTo(5));
}

TEST_F(LiveTest, WaitHoldEndsWithNoChangeOnTheMonotonicClock) {
  const Screen s = Pair();
  std::shared_ptr<PendingReply> p = Wait(s, 1);
  // A step of the wall clock does not end a hold.
  h.clock.Set(h.clock.Now().Add(std::chrono::hours(2)));
  // One nanosecond short of the 25 s hold. ExpireHolds must leave the wait alone and return the
  // time at which the next hold ends, here 1 ns ahead of the steady clock.
  h.clock.Advance(seconds(25) - nanoseconds(1));
  const std::optional<std::chrono::steady_clock::time_point> next = h.server->ExpireHolds();
  EXPECT_FALSE(p->answered());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next - h.clock.SteadyNow(), nanoseconds(1));
  // The end itself counts as over: at exactly 25 s the wait is answered.
  h.clock.Advance(nanoseconds(1));
  h.server->ExpireHolds();
  ASSERT_TRUE(p->answered());
  EXPECT_EQ(p->reply().status, 200);
  EXPECT_EQ(p->reply().body, kNoChange);
}

TEST_F(LiveTest, RevocationOrAGoneBuildingWhileHeldAnswers403) {
  // Each case takes the screen as an argument, because the loop pairs a new one per case and the
  // change spoils it for further use.
  struct Case {
    std::string label;
    std::function<void(const Screen&)> change;
  };
  const Case kCases[] = {
      {"revoked",
       [&](const Screen& s) {
         EXPECT_EQ(h.Post("/api/devices/" + s.id + "/revoke", "{}").status, 200);
       }},
      {"building gone",
       [&](const Screen& s) {
         // A failing ASSERT leaves only this lambda, so the loop still goes on to its own checks.
         // The inner lambda returns a Status and so could not use ASSERT.
         ASSERT_TRUE(h.server->store().Update([&](State& st) -> Status {
           for (StoredDevice& d : *st.devices) {
             // Moves just the screen under test; the one from the case before is still in the
             // store.
             if (d.id == s.id) d.building_id = "gone";
           }
           return {};
         }));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Screen s = Pair(c.label);
    std::shared_ptr<PendingReply> p = Wait(s, 1);
    ASSERT_FALSE(p->answered());
    c.change(s);
    ASSERT_TRUE(p->answered());
    EXPECT_EQ(p->reply().status, 403);
    EXPECT_EQ(ServerHarness::Error(p->reply()), kRevoked);
  }
}

// The server keeps one held wait per screen and the newest takes the place. The older one is told
// that nothing changed, so a player that reconnects does not leave its former request open.
TEST_F(LiveTest, ASecondWaitFromTheSameScreenAnswersTheFirst) {
  const Screen a = Pair("A"), b = Pair("B");
  std::shared_ptr<PendingReply> first = Wait(a, 1);
  std::shared_ptr<PendingReply> other = Wait(b, 1);
  std::shared_ptr<PendingReply> second = Wait(a, 1);
  ASSERT_TRUE(first->answered());
  EXPECT_EQ(first->reply().body, kNoChange);
  EXPECT_FALSE(second->answered());
  EXPECT_FALSE(other->answered());  // another screen's wait is its own
  // A second wait answered at once replaces the held one as well.
  std::shared_ptr<PendingReply> third = Wait(a, 0);
  EXPECT_EQ(second->reply().body, kNoChange);
  EXPECT_EQ(third->reply().body, changedTo(1));
  // The third wait was answered at once and took the second's place, so A holds nothing any more
  // and B's is the one wait this publish has to answer.
  const int64_t revision = Publish();
  EXPECT_EQ(other->reply().body, changedTo(revision));
  // One call each: a wait that was replaced must not be answered again by the publish or by the
  // wait that replaced it.
  for (const auto& p : {first, second, third, other}) EXPECT_EQ(p->calls(), 1);
}

TEST_F(LiveTest, StopAnswersEveryHeldRequestAtOnceAndEveryLaterOne) {
  const Screen a = Pair("A"), b = Pair("B");
  std::vector<std::shared_ptr<PendingReply>> waits = {Wait(a, 1), Wait(b, 1)};
  // Taken after both pairings, so their events lie behind the cursor and the events request below
  // is held.
  const std::string cursor = Cursor();
  std::shared_ptr<PendingReply> events = Events(cursor);
  ASSERT_FALSE(events->answered());
  // From here on no request is held. Both screens are told of no change, and the console gets an
  // empty event list, without any step of the clock.
  h.server->StopHolds();
  for (const auto& p : waits) EXPECT_EQ(p->reply().body, kNoChange);
  ASSERT_TRUE(events->answered());
  EXPECT_TRUE(ServerHarness::Json(events->reply()).at("events").as_array().empty());
  // After the stop nothing is held; news is still news.
  EXPECT_EQ(Wait(a, 1)->reply().body, kNoChange);
  // The screen claims revision 0 while 1 is published, so even after the stop the reply reports
  // the change.
  EXPECT_EQ(Wait(a, 0)->reply().body, changedTo(1));
  EXPECT_TRUE(Events(cursor)->answered());
}

TEST_F(LiveTest, AWaitWhoseClientWentIsDroppedUnanswered) {
  const Screen s = Pair();
  std::stop_source gone_later, gone_before;
  // Covers both orders: this client is gone before its wait reaches the server, the other one goes
  // while its wait is held.
  gone_before.request_stop();
  std::shared_ptr<PendingReply> later = Wait(s, 1, gone_later.get_token());
  std::shared_ptr<PendingReply> before = Wait(Pair("B"), 1, gone_before.get_token());
  gone_later.request_stop();
  // A publish and then the end of the hold are the two things that would answer a held wait. The
  // call counts of 0 below show that neither reached a client that had gone.
  Publish();
  h.clock.Advance(seconds(30));
  h.server->ExpireHolds();
  EXPECT_EQ(later->calls(), 0);
  EXPECT_EQ(before->calls(), 0);
  // The wait counted until its client went.
  EXPECT_TRUE(Live(s.id));
}

TEST_F(LiveTest, AWaitSetsLastSeenAndKeepsTheRestOfTheStatus) {
  const Screen s = Pair();
  // Compares the serialized status, so a member that is lost, changed or moved shows up along with
  // a wrong time.
  const auto status = [&] { return json::serialize(DeviceJson(s.id).at("status")); };
  // Reads the clock at each call, so the expected time follows every Advance.
  const auto lastSeen = [&] { return *FormatTime(h.clock.Now()); };

  // No status yet: one with the wait's revision.
  h.clock.Advance(seconds(1));
  // Revision 7 is not the published one, so this wait is answered at once. The status still
  // records 7, the number the player claimed.
  std::shared_ptr<PendingReply> p = Wait(s, 7);
  EXPECT_EQ(status(), R"({"lastSeen":")" + lastSeen() +
                          R"(","revision":7,"renderedRevision":0,)"
                          R"("rendererSeen":"0001-01-01T00:00:00Z","version":"","platform":""})");

  const std::string report = R"({"revision":1,"renderedRevision":1,)"
                             R"("rendererSeen":"2025-01-01T00:00:00Z",)"
                             R"("version":"0.1.0","platform":"windows/amd64"})";
  ASSERT_EQ(Sync(s, report).status, 200);
  // Starts with the quote that closes the lastSeen text, so lastSeen() can be put in front of it.
  // These are the members of the report above, which the waits must leave as they are.
  const std::string kRest = R"(","revision":1,"renderedRevision":1,)"
                            R"("rendererSeen":"2025-01-01T00:00:00Z",)"
                            R"("version":"0.1.0","platform":"windows/amd64"})";
  h.clock.Advance(seconds(10));
  // The wait sends a revision and nothing else, so the version, platform and renderer time can
  // only come from the sync before it.
  p = Wait(s, 1);
  EXPECT_EQ(status(), R"({"lastSeen":")" + lastSeen() + kRest);
  // And again when the hold ends.
  h.clock.Advance(seconds(25));
  // The clock now stands 25 s after the wait began, so lastSeen has to move from the start of the
  // hold to its end.
  h.server->ExpireHolds();
  ASSERT_TRUE(p->answered());
  EXPECT_EQ(status(), R"({"lastSeen":")" + lastSeen() + kRest);
}

TEST_F(LiveTest, LiveWhileAWaitIsHeldAndForAMinuteAfter) {
  const Screen s = Pair();
  // "live" follows the stored members and the status.
  EXPECT_EQ(keysOf(DeviceJson(s.id)),
            (std::vector<std::string>{"id", "name", "buildingId", "pairExpires", "revoked",
                                      "createdAt", "status", "live"}));
  EXPECT_FALSE(Live(s.id));
  ASSERT_EQ(Sync(s, R"({"revision":1})").status, 200);
  EXPECT_FALSE(Live(s.id));  // a sync is no wait

  // The reply is not kept, as the test looks at the screen's liveness alone. The hold still runs
  // its 25 s on the server.
  Wait(s, 1);
  EXPECT_TRUE(Live(s.id));
  h.clock.Advance(seconds(25));
  h.server->ExpireHolds();
  EXPECT_TRUE(Live(s.id));
  // The minute runs from the end of the hold and not from the start of the wait: the screen is
  // live at 85 s less 1 ns after the wait began and no longer live at 85 s.
  h.clock.Advance(seconds(60) - nanoseconds(1));
  EXPECT_TRUE(Live(s.id));
  h.clock.Advance(nanoseconds(1));
  EXPECT_FALSE(Live(s.id));
  // A wait answered at once counts as one that just ended.
  Wait(s, 0);
  EXPECT_TRUE(Live(s.id));
}

// A cursor is a stream id and the last seq its holder has seen. The feed can serve it when the
// stream is its own and every event after that seq is still kept; otherwise the holder must read
// the state anew.
TEST(EventFeedTest, KeepsTheLatestEventsAndResetsACursorOutsideThem) {
  FakeClock clock;
  EventFeed feed(clock, {.max_events = 3});
  Outbox out;
  EXPECT_EQ(feed.stream().size(), 16u);
  EXPECT_TRUE(feed.stream().find_first_not_of("0123456789abcdef") == std::string::npos);
  // Two feeds get different ids, so a cursor from one cannot pass for a cursor of the other, even
  // where the seq numbers agree.
  EXPECT_NE(feed.stream(), EventFeed(clock, {}).stream());
  // The third argument is JSON text that goes into the event under the member n, so "3" comes out
  // as the number 3. With room for three events, five appends leave 3, 4 and 5.
  for (int i = 1; i <= 5; ++i) feed.Append("t", "n", std::to_string(i), out);
  EXPECT_EQ(feed.seq(), 5);

  struct Case {
    std::optional<std::string> stream;
    std::optional<int64_t> after;
    std::string want;  // "held", or the reply's body
  };
  const std::string head = R"({"stream":")" + feed.stream() + R"(","seq":5,)";
  const std::string reset = head + R"("reset":true,"events":[]})"
                                   "\n";
  // With 3 to 5 kept, the usable cursors run from 2 to 5. After 2 all three events are there,
  // after 1 the dropped event 2 would be missing, and after 5 there is nothing yet, so the request
  // is held.
  const Case kCases[] = {
      {std::nullopt, 3, reset},
      {"0123456789abcdef", 3, reset},
      {feed.stream(), std::nullopt, reset},
      {feed.stream(), 1, reset},  // event 2 is no longer kept
      {feed.stream(), 6, reset},  // from the future
      {feed.stream(), -1, reset},
      {feed.stream(), 2,
       head + R"("reset":false,"events":[{"seq":3,"type":"t","n":3},)"
              R"({"seq":4,"type":"t","n":4},{"seq":5,"type":"t","n":5}]})"
              "\n"},
      {feed.stream(), 4,
       head + R"("reset":false,"events":[{"seq":5,"type":"t","n":5}]})"
              "\n"},
      {feed.stream(), 5, "held"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stream.value_or("(none)") + " " +
                 (c.after ? std::to_string(*c.after) : "(none)"));
    PendingReply p;
    Outbox served;
    feed.Serve(c.stream, c.after, p.Respond(), {}, served);
    // The outbox is sent before the reply is looked at; a reply still queued there would make an
    // answered request look held.
    served.Send();
    if (c.want == "held") {
      EXPECT_FALSE(p.answered());
    } else {
      EXPECT_EQ(p.reply().body, c.want);
    }
  }
}

TEST(EventFeedTest, KeepsNoMoreThanItsBytesButAlwaysTheNewest) {
  FakeClock clock;
  EventFeed feed(clock, {.max_bytes = 64});
  Outbox out;
  // With its quotes this is 102 characters of JSON, more than the cap of 64 bytes on its own.
  const std::string big = "\"" + std::string(100, 'x') + "\"";
  feed.Append("t", "n", "1", out);
  feed.Append("t", "n", "2", out);
  feed.Append("t", "n", big, out);  // over the cap alone: kept, the rest dropped
  // Serves a cursor of the feed's own stream and parses the reply. It is for cursors that are
  // answered at once; a held one would leave no reply to parse.
  const auto bodyAfter = [&](int64_t after) {
    PendingReply p;
    Outbox served;
    feed.Serve(feed.stream(), after, p.Respond(), {}, served);
    served.Send();
    return ServerHarness::Json(p.reply()).as_object();
  };
  // Event 3 alone is left. A cursor at 1 would need the dropped event 2 and is reset, while one at
  // 2 gets event 3.
  EXPECT_TRUE(bodyAfter(1).at("reset").as_bool());
  EXPECT_EQ(bodyAfter(2).at("events").as_array().size(), 1u);
  feed.Append("t", "n", "4", out);
  // The fourth append pushes out the oversized event 3, so now the cursor at 2 is reset and the
  // one at 3 gets event 4.
  EXPECT_TRUE(bodyAfter(2).at("reset").as_bool());
  EXPECT_EQ(bodyAfter(3).at("events").as_array().size(), 1u);
}

TEST_F(LiveTest, EventsNeedTheOwnersSession) {
  // Without its session id the harness sends signed-out requests. The second query names a foreign
  // stream and still gets 401, so the session is checked before the cursor.
  h.session_id.clear();
  for (const std::string query : {"", "stream=x&after=0"}) {
    std::shared_ptr<PendingReply> p = Events(query);
    ASSERT_TRUE(p->answered());
    EXPECT_EQ(p->reply().status, 401);
    EXPECT_EQ(ServerHarness::Error(p->reply()), "Please sign in.");
  }
}

TEST_F(LiveTest, EventsResetACursorOfAnotherStream) {
  const json::object first = EventsJson();
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"stream", "seq", "reset", "events"}));
  const std::string stream(first.at("stream").as_string());
  const int64_t seq = first.at("seq").as_int64();
  // A cursor that cannot be used is no error: EventsJson expects status 200 each time. The queries
  // name a wrong stream, no stream, no seq, a seq that is no number, one from the future and one
  // with a broken percent escape.
  for (const std::string& query :
       std::vector<std::string>{"stream=other&after=0", "after=" + std::to_string(seq),
                                "stream=" + stream, "stream=" + stream + "&after=x",
                                "stream=" + stream + "&after=" + std::to_string(seq + 1),
                                "stream=" + stream + "&after=%31%"}) {
    SCOPED_TRACE(query);
    const json::object o = EventsJson(query);
    EXPECT_EQ(o.at("stream").as_string(), stream);
    EXPECT_EQ(o.at("seq").as_int64(), seq);
    EXPECT_TRUE(o.at("reset").as_bool());
    EXPECT_TRUE(o.at("events").as_array().empty());
  }
  // A restart is another stream.
  ServerHarness restarted("http://127.0.0.1:9870", h.data());
  ASSERT_NO_FATAL_FAILURE(restarted.LogIn());
  http::Request r = restarted.Make("GET", "/api/events?stream=" + stream + "&after=0");
  r.path = r.raw_path = "/api/events";
  r.query = "stream=" + stream + "&after=0";
  const json::object o = ServerHarness::Json(restarted.Do(r)).as_object();
  EXPECT_NE(o.at("stream").as_string(), stream);
  EXPECT_TRUE(o.at("reset").as_bool());
}

TEST_F(LiveTest, EventsAfterACursorShowBuildingsAndScreensAsTheStateDoes) {
  const std::string cursor = Cursor();
  // Five events follow in all: one for the new building, one for the saved draft, two from Pair,
  // which registers and then pairs, and one for the revocation.
  ASSERT_EQ(h.Post("/api/buildings", R"({"name":"Annex"})").status, 201);
  SaveDraft();
  const Screen s = Pair();
  ASSERT_EQ(h.Post("/api/devices/" + s.id + "/revoke", "{}").status, 200);

  const json::array events = EventsAfter(cursor);
  std::vector<std::string> types;
  for (const json::value& e : events) types.emplace_back(e.at("type").as_string());
  // The annex, the seed's draft, then the screen registered, paired, revoked.
  EXPECT_EQ(types,
            (std::vector<std::string>{"building", "building", "screen", "screen", "screen"}));
  // The seq is the number after the cursor's last equals sign. The events must carry on from it
  // without a gap, so the first one is base + 1.
  const int64_t base = std::stoll(cursor.substr(cursor.rfind('=') + 1));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("seq").as_int64(), base + 1 + static_cast<int64_t>(i));
    EXPECT_EQ(keysOf(events[i].as_object()).at(0), "seq");
  }
  const json::object state = StateJson();
  EXPECT_EQ(events[0].at("building"), state.at("buildings").at(1));
  EXPECT_EQ(events[1].at("building"), state.at("buildings").at(0));
  // The last screen event is the one to compare, as it shows the screen after the revocation,
  // which is how the state shows it now.
  EXPECT_EQ(events[4].at("device"), state.at("devices").at(0));
  EXPECT_TRUE(events[4].at("device").at("revoked").as_bool());

  // Only what came after the cursor given.
  const std::string later = cursor.substr(0, cursor.rfind('=') + 1) + std::to_string(base + 3);
  EXPECT_EQ(EventsAfter(later).size(), 2u);
  // A change to nothing that the console shows is no event.
  ASSERT_TRUE(h.server->store().Update([](State&) -> Status { return {}; }));
  EXPECT_EQ(EventsAfter(later).size(), 2u);
}

// If the cursor were taken after the state was read, a change made in between would be in neither
// the state nor the later events. Taken before, the worst case is an event about something the
// console already shows.
TEST_F(LiveTest, TheStateCarriesTheCursorTakenBeforeItWasRead) {
  // "stream/seq" as the events' cursor "stream=<id>&after=<seq>".
  auto header = [this] {
    const std::string c(h.Get("/api/state").headers.Get("X-Events-Cursor"));
    const std::size_t slash = c.find('/');
    // A header without a slash becomes a text that no cursor equals, so the comparison fails and
    // prints what came.
    return slash == std::string::npos ? "bad: " + c
                                      : "stream=" + c.substr(0, slash) + "&after=" + c.substr(slash + 1);
  };
  const std::string before = header();
  EXPECT_EQ(before, Cursor());
  ASSERT_EQ(h.Post("/api/buildings", R"({"name":"Annex"})").status, 201);
  // The console that read the state before the change hears of it.
  EXPECT_EQ(EventsAfter(before).size(), 1u);
  const std::string after = header();
  EXPECT_EQ(after, Cursor());
  EXPECT_NE(after, before);
}

TEST_F(LiveTest, EventsAreHeldUntilTheNextOneOrTheHoldsEnd) {
  std::shared_ptr<PendingReply> p = Events(Cursor());
  EXPECT_FALSE(p->answered());
  const int64_t revision = Publish();
  ASSERT_TRUE(p->answered());
  const json::array events = ServerHarness::Json(p->reply()).at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("building").at("published").at("revision").as_int64(), revision);

  const std::string cursor = Cursor();
  p = Events(cursor);
  h.clock.Advance(seconds(25) - nanoseconds(1));
  h.server->ExpireHolds();
  EXPECT_FALSE(p->answered());
  h.clock.Advance(nanoseconds(1));
  h.server->ExpireHolds();
  ASSERT_TRUE(p->answered());
  const json::object o = ServerHarness::Json(p->reply()).as_object();
  EXPECT_FALSE(o.at("reset").as_bool());
  EXPECT_TRUE(o.at("events").as_array().empty());
  // The part from the ampersand on is the seq. It is the same as in the request, so a console can
  // ask again with the cursor it has.
  EXPECT_EQ("&after=" + std::to_string(o.at("seq").as_int64()), cursor.substr(cursor.find('&')));
}

TEST_F(LiveTest, ScreenEventsForNewsAtOnceAndForLastSeenAtMostOncePerMinute) {
  const Screen s = Pair();
  const std::string report = R"({"revision":1,"version":"0.1.0","platform":"linux/amd64"})";
  struct Step {
    std::string label;
    seconds advance;
    std::function<void()> act;
    bool event;
  };
  // The steps share one clock and build on each other, so their order matters. Counted from the
  // first report, the events come at 0 s, 60 s, 61 s for the new rendered revision, 62 s as the
  // screen turns live, 123 s and 183 s. The hold that ends at 88 s is only 26 s after the last
  // event and stays silent.
  const Step kSteps[] = {
      {"first report", seconds(0), [&] { Sync(s, report); }, true},
      {"same report", seconds(1), [&] { Sync(s, report); }, false},
      {"same report within the minute", seconds(58), [&] { Sync(s, report); }, false},
      {"same report a minute after the last event", seconds(1), [&] { Sync(s, report); }, true},
      {"another revision", seconds(1), [&] { Sync(s, R"({"revision":1,"renderedRevision":1})"); },
       true},
      {"a wait: the screen turns live", seconds(1), [&] { Wait(s, 1); }, true},
      {"another wait", seconds(1), [&] { Wait(s, 1); }, false},
      {"the hold ends", seconds(25), [&] { h.server->ExpireHolds(); }, false},
      {"the hold ends a minute after the last event", seconds(10),
       [&] {
         // The wait begins 36 s after the last event, without news. Its hold ends 25 s later, 61 s
         // after that event, so the new lastSeen may be sent.
         Wait(s, 1);
         h.clock.Advance(seconds(25));
         h.server->ExpireHolds();
       },
       true},
      {"the grace ends: no longer live", seconds(60), [&] { h.server->ExpireHolds(); }, true},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.label);
    // A new cursor for every step, so the count below covers that step alone.
    const std::string cursor = Cursor();
    h.clock.Advance(step.advance);
    step.act();
    const json::array events = EventsAfter(cursor);
    ASSERT_EQ(events.size(), step.event ? 1u : 0u);
    if (step.event) {
      EXPECT_EQ(events[0].at("device"), DeviceJson(s.id));
    }
  }
  EXPECT_FALSE(Live(s.id));
}

// Many screens at once: every wait held by a publish is answered once, by
// the publish or at once after it, also while other clients go.
TEST_F(LiveTest, OnePublishAnswersTwoHundredWaitsFromManyThreads) {
  constexpr int kScreens = 200;
  constexpr int kThreads = 4;
  std::vector<Screen> screens;
  ASSERT_TRUE(h.server->store().Update([&](State& st) -> Status {
    for (int i = 0; i < kScreens; ++i) {
      StoredDevice d;
      d.id = token(12);
      d.name = "Screen " + std::to_string(i);
      d.building_id = seed;
      // The store gets the hash of the token, while the screens list keeps the plain one for the
      // waits later on. emplace_back returns the new Screen, so both come from the same token.
      d.token_hash = hashToken(screens.emplace_back(Screen{d.id, token(32)}).token);
      st.devices->push_back(std::move(d));
    }
    return {};
  }));
  std::vector<std::shared_ptr<PendingReply>> replies(kScreens);
  std::vector<std::stop_source> gone(kScreens);
  // Counts the four threads and this one, so the publish starts together with the waits and races
  // them.
  StartLine start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      // Each thread takes every fourth screen, thread 1 for example 1, 5, 9 and so on. No two
      // threads touch the same slot, so the vector needs no lock.
      for (int i = t; i < kScreens; i += kThreads) {
        replies[i] = Wait(screens[i], 1, gone[i].get_token());
        if (i % 10 == 0) gone[i].request_stop();
      }
    });
  }
  start.ArriveAndWait();
  // A wait that was held before this is answered by the publish. One that arrives later still
  // claims revision 1 and is told of the new revision at once, so both get the same body.
  const int64_t revision = Publish();
  // The replies are read after the join, since until then the threads may still be filling the
  // slots.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kScreens; ++i) {
    SCOPED_TRACE(i);
    if (i % 10 == 0) {
      // The publish may reach this wait before its client goes, or find it gone already, so one
      // answer and none are both right.
      EXPECT_LE(replies[i]->calls(), 1);
      continue;
    }
    EXPECT_EQ(replies[i]->calls(), 1);
    EXPECT_EQ(replies[i]->reply().body, changedTo(revision));
  }
}

}  // namespace
}  // namespace signage
