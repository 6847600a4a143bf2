// The player update exchange and the owner's roll-out routes, through the
// server's handlers with a fake clock.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "signage/store/releases.h"
#include "tests/release_fixtures.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::minutes;
using test::kSignedReleases;

// 03:00 in Chicago (UTC-6 in January): inside the default 02:00-05:00 window.
const Time kInWindow = ParseTime("2030-01-01T09:00:00Z").value();

class UpdatesTest : public testing::Test {
 protected:
  // Leaves each test with a signed-in owner, one building, three paired screens and two kept
  // releases. The order matters: pairing needs the session and the building's id, and the syncs
  // need the tokens.
  void SetUp() override {
    h.clock.Set(kInWindow);
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    const json::value state = ServerHarness::Json(h.Get("/api/state"));
    building = std::string(state.at("buildings").at(0).at("id").as_string());
    // tokens follows this order and the tests index it: 0 is the canary, 1 is East, 2 is West.
    for (const char* name : {"Canary", "East", "West"}) {
      tokens.push_back(h.PairScreen(building, name));
      ASSERT_FALSE(tokens.back().empty());
    }
    const json::value after = ServerHarness::Json(h.Get("/api/state"));
    // Pairing gives back only a token, so the canary's id is looked up by its name.
    for (const json::value& d : after.at("devices").as_array()) {
      if (d.at("name").as_string() == "Canary") canary_id = std::string(d.at("id").as_string());
    }
    // Kept as the release command keeps them, beside the running server.
    std::unique_ptr<ReleaseShelf> shelf =
        ReleaseShelf::Open(h.data(), ParseReleaseKey(test::kReleaseKeyA).value(), h.clock).value();
    for (const test::SignedRelease& r : {kSignedReleases[0], kSignedReleases[1]}) {
      ASSERT_TRUE(shelf->Accept(r.manifest, r.file));
    }
    // Each screen first reports 0.2.0 and a fresh render, the state a roll-out starts from.
    for (const std::string& t : tokens) Sync(t, "0.2.0");
  }

  http::Request PlayerRequest(std::string method, std::string path, std::string_view token,
                              std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = r.raw_path = r.target = std::move(path);
    r.host = "127.0.0.1:9870";
    r.body = std::move(body);
    r.remote_address = "198.51.100.7";
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Authorization", "Bearer " + std::string(token));
    return r;
  }
  // A sync that reports version and a render now, or no render since the
  // player started.
  void Sync(std::string_view token, std::string_view version, bool rendered = true) {
    SyncTelling(token, version, rendered ? h.clock.Now() : Time{});
  }
  // A sync that tells the page's last render as rendered, on the player's
  // clock.
  void SyncTelling(std::string_view token, std::string_view version, Time rendered) {
    const std::string seen = FormatTime(rendered).value();
    const http::Response r = h.Do(PlayerRequest(
        "POST", "/api/player/sync", token,
        R"({"revision":1,"renderedRevision":1,"rendererSeen":")" + seen + R"(","version":")" +
            std::string(version) + R"(","platform":"windows/amd64"})"));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The update check's reply; rendered, when given, is the page's last render.
  json::value CheckReply(std::string_view token, std::string_view version, std::string outcome = "",
                         std::optional<Time> rendered = std::nullopt) {
    const http::Response r = h.Do(PlayerRequest(
        "POST", "/api/player/update", token,
        R"({"version":")" + std::string(version) + R"(","platform":"windows-amd64")" +
            (outcome.empty() ? "" : R"(,"outcome":)" + outcome) +
            (rendered ? R"(,"rendererSeen":")" + FormatTime(*rendered).value() + "\"" : "") + "}"));
    EXPECT_EQ(r.status, 200) << r.body;
    return ServerHarness::Json(r);
  }
  // The update check; returns the offer (null when none).
  json::value Check(std::string_view token, std::string_view version, std::string outcome = "") {
    return CheckReply(token, version, std::move(outcome)).at("offer");
  }
  json::object Rollout() {
    const http::Response r = h.Get("/api/updates");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value body = ServerHarness::Json(r);
    for (const json::value& p : body.at("plans").as_array()) {
      if (p.at("buildingId").as_string() == building) return p.at("rollout").as_object();
    }
    ADD_FAILURE() << "no plan";
    return {};
  }
  void PlanAndStart(std::string window_start = "02:00", std::string window_end = "05:00") {
    http::Response r = h.Post("/api/updates/" + building + "/plan",
                              R"({"canary":")" + canary_id + R"(","windowStart":")" + window_start +
                                  R"(","windowEnd":")" + window_end + R"(","provingMinutes":30})");
    ASSERT_EQ(r.status, 200) << r.body;
    r = h.Post("/api/updates/" + building + "/start",
               R"({"platform":"windows-amd64","version":"0.3.0"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  ServerHarness h{"http://127.0.0.1:9870",
                  std::nullopt,
                  nullptr,
                  {},
                  ParseReleaseKey(test::kReleaseKeyA).value()};
  std::string building, canary_id;
  std::vector<std::string> tokens;  // canary, east, west
};

TEST_F(UpdatesTest, TheCanaryFirstThenTheOthersAfterItProvedItselfThenRollBack) {
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  // The window is open, yet East gets nothing, because at first only the canary is offered the
  // release.
  EXPECT_TRUE(Check(tokens[1], "0.2.0").is_null());
  const json::value offer = Check(tokens[0], "0.2.0");
  ASSERT_TRUE(offer.is_object()) << offer;
  EXPECT_EQ(offer.at("version").as_string(), "0.3.0");
  EXPECT_FALSE(offer.at("rollback").as_bool());
  EXPECT_EQ(offer.at("manifest").as_string(), kSignedReleases[1].manifest);
  EXPECT_EQ(offer.at("windowStart").as_string(), "02:00");
  EXPECT_EQ(offer.at("timeZone").as_string(), "America/Chicago");
  const std::string url(offer.at("url").as_string());
  http::Response file = h.Do(PlayerRequest("GET", url, tokens[0]));
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, kSignedReleases[1].file);
  EXPECT_EQ(file.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(h.Do(PlayerRequest("GET", url, "")).status, 401);
  EXPECT_EQ(h.Do(PlayerRequest("GET", "/api/player/release/windows-amd64/9.9.9", tokens[0])).status,
            404);

  // The canary switched and renders: proving, and the others still wait.
  h.clock.Advance(minutes(1));
  Sync(tokens[0], "0.3.0");
  EXPECT_TRUE(Check(tokens[0], "0.3.0", R"({"version":"0.3.0","result":"installed"})").is_null());
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  h.clock.Advance(minutes(29));
  Sync(tokens[0], "0.3.0");
  EXPECT_TRUE(Check(tokens[1], "0.2.0").is_null());
  h.clock.Advance(minutes(1));
  Sync(tokens[0], "0.3.0");
  EXPECT_EQ(Check(tokens[1], "0.2.0").at("version").as_string(), "0.3.0");
  EXPECT_EQ(Check(tokens[2], "0.2.0").at("version").as_string(), "0.3.0");
  EXPECT_EQ(Rollout().at("phase").as_string(), "all");

  // The console shows each screen's version and last outcome.
  const json::value screens = ServerHarness::Json(h.Get("/api/updates")).at("screens");
  ASSERT_EQ(screens.as_array().size(), 3u);
  // East and West were offered 0.3.0 but have not reported running it, so they still show 0.2.0
  // and no outcome.
  for (const json::value& s : screens.as_array()) {
    const bool is_canary = s.at("deviceId").as_string() == canary_id;
    EXPECT_EQ(s.at("version").as_string(), is_canary ? "0.3.0" : "0.2.0");
    EXPECT_EQ(s.at("outcome").is_null(), !is_canary);
  }

  ASSERT_EQ(h.Post("/api/updates/" + building + "/rollback", "{}").status, 200);
  // The canary runs 0.3.0 and is sent back to 0.2.0; East still runs 0.2.0, so for it there is
  // nothing to undo.
  const json::value back = Check(tokens[0], "0.3.0");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back.at("version").as_string(), "0.2.0");
  EXPECT_TRUE(back.at("rollback").as_bool());
  EXPECT_TRUE(Check(tokens[1], "0.2.0").is_null());
  EXPECT_EQ(Rollout().at("phase").as_string(), "rolled-back");
}

// A player that tells its renders in its check moves the roll-out on without
// waiting for its next sync, and checks more often while that matters.
TEST_F(UpdatesTest, RendersToldInTheCheckProveTheCanary) {
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  EXPECT_EQ(CheckReply(tokens[1], "0.2.0").at("checkSeconds").as_int64(), 30);
  const json::value offered = CheckReply(tokens[0], "0.2.0");
  ASSERT_TRUE(offered.at("offer").is_object());
  EXPECT_EQ(offered.at("checkSeconds").as_int64(), 30);

  h.clock.Advance(minutes(1));
  // Switched but not drawn yet: nothing to prove.
  CheckReply(tokens[0], "0.3.0");
  EXPECT_EQ(Rollout().at("phase").as_string(), "canary");
  CheckReply(tokens[0], "0.3.0", R"({"version":"0.3.0","result":"installed"})", h.clock.Now());
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  h.clock.Advance(minutes(30));
  CheckReply(tokens[0], "0.3.0", "", h.clock.Now());
  EXPECT_EQ(Rollout().at("phase").as_string(), "all");
  const json::value east = CheckReply(tokens[1], "0.2.0");
  EXPECT_EQ(east.at("offer").at("version").as_string(), "0.3.0");
  EXPECT_EQ(east.at("checkSeconds").as_int64(), 30);
  // Nothing more for the canary: back to the usual pace.
  EXPECT_EQ(CheckReply(tokens[0], "0.3.0", "", h.clock.Now()).at("checkSeconds").as_int64(), 300);
}

// The canary's last check before it switched told a render; the new
// version's first sync and check, before its page drew, tell none. The old
// version's render proves nothing of the new one, and no render yet is no
// silence.
TEST_F(UpdatesTest, RendersOfTheVersionBeforeProveNothing) {
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  h.clock.Advance(minutes(1));
  ASSERT_TRUE(CheckReply(tokens[0], "0.2.0", "", h.clock.Now()).at("offer").is_object());
  h.clock.Advance(minutes(1));
  Sync(tokens[0], "0.3.0", false);
  EXPECT_EQ(Rollout().at("phase").as_string(), "canary");
  h.clock.Advance(minutes(6));
  CheckReply(tokens[0], "0.3.0", R"({"version":"0.3.0","result":"installed"})");
  EXPECT_EQ(Rollout().at("phase").as_string(), "canary");
  CheckReply(tokens[0], "0.3.0", "", h.clock.Now());
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
}

// The player's long wait tells the server it is there, not what it runs: the
// new version's wait, heard before its first sync, leaves the last sync's
// version as old as it is.
TEST_F(UpdatesTest, AWaitSaysNothingOfTheVersion) {
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  h.clock.Advance(minutes(1));
  CheckReply(tokens[0], "0.3.0", R"({"version":"0.3.0","result":"installed"})", h.clock.Now());
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  h.clock.Advance(minutes(1));
  http::Request wait = PlayerRequest("POST", "/api/player/wait", tokens[0], R"({"revision":1})");
  std::stop_source abandoned;
  wait.abandoned = abandoned.get_token();
  const std::shared_ptr<PendingReply> held = h.Start(wait);
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  abandoned.request_stop();
}

// A lobby PC's clock may be off by hours. Its renders count from when the
// server first heard each, on the server's clock: hours behind, they still
// prove the canary; hours ahead, a page that stopped is still found silent.
TEST_F(UpdatesTest, RendersCountOnTheServersClockWhateverThePlayersSays) {
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  const auto player_clock = [&](std::chrono::hours skew) { return h.clock.Now().Add(skew); };
  ASSERT_TRUE(Check(tokens[0], "0.2.0").is_object());
  h.clock.Advance(minutes(1));
  CheckReply(tokens[0], "0.3.0", R"({"version":"0.3.0","result":"installed"})",
             player_clock(std::chrono::hours(-3)));
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  h.clock.Advance(minutes(30));
  CheckReply(tokens[0], "0.3.0", "", player_clock(std::chrono::hours(-3)));
  EXPECT_EQ(Rollout().at("phase").as_string(), "all");

  // Rolled back, then offered again to a canary now hours ahead, whose page
  // draws once and then stops while its player keeps reporting.
  ASSERT_EQ(h.Post("/api/updates/" + building + "/rollback", "{}").status, 200);
  Sync(tokens[0], "0.2.0");
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  h.clock.Advance(minutes(1));
  const Time last_render = player_clock(std::chrono::hours(3));
  SyncTelling(tokens[0], "0.3.0", last_render);
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  h.clock.Advance(minutes(3));
  SyncTelling(tokens[0], "0.3.0", last_render);
  CheckReply(tokens[0], "0.3.0", "", last_render);
  EXPECT_EQ(Rollout().at("phase").as_string(), "proving");
  h.clock.Advance(minutes(3));
  SyncTelling(tokens[0], "0.3.0", last_render);
  const json::object failed = Rollout();
  EXPECT_EQ(failed.at("phase").as_string(), "failed");
  EXPECT_EQ(failed.at("reason").as_string(),
            "the canary runs 0.3.0 but its page stopped rendering");
}

TEST_F(UpdatesTest, AFailedCanaryStopsTheRollOutAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  ASSERT_TRUE(Check(tokens[0], "0.2.0").is_object());
  // The canary still runs 0.2.0 and reports that 0.3.0 was undone, which ends the roll-out as
  // failed. Its reason becomes the tail of the roll-out's own.
  h.clock.Advance(minutes(6));
  EXPECT_TRUE(
      Check(tokens[0], "0.2.0",
            R"({"version":"0.3.0","result":"restored","reason":"no render within 5 minutes"})")
          .is_null());
  const json::object rollout = Rollout();
  EXPECT_EQ(rollout.at("phase").as_string(), "failed");
  EXPECT_EQ(rollout.at("reason").as_string(),
            "the canary undid release 0.3.0: no render within 5 minutes");
  // It is now 04:06 in Chicago, still inside the window, so the missing offers come from the
  // failed phase and not from the clock.
  h.clock.Advance(minutes(60));
  for (const std::string& t : tokens) EXPECT_TRUE(Check(t, "0.2.0").is_null());
}

TEST_F(UpdatesTest, OffersOnlyInsideTheBuildingsWindowOnItsClock) {
  // 06:00 in Chicago: after the window.
  h.clock.Set(ParseTime("2030-01-01T12:00:00Z").value());
  // The owner can start a roll-out outside the window; only the offers wait for it.
  ASSERT_NO_FATAL_FAILURE(PlanAndStart());
  EXPECT_TRUE(Check(tokens[0], "0.2.0").is_null());
  // 01:59, then 02:00 the next night.
  h.clock.Set(ParseTime("2030-01-02T07:59:00Z").value());
  EXPECT_TRUE(Check(tokens[0], "0.2.0").is_null());
  // The start of the window is inclusive: at 02:00 exactly the offer is made.
  h.clock.Advance(minutes(1));
  EXPECT_TRUE(Check(tokens[0], "0.2.0").is_object());
}

TEST_F(UpdatesTest, OwnerRefusals) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::string b = "/api/updates/" + building;
  // No plan is saved in this test, which the first case and the rollback case rely on; the /plan
  // cases are refused and must leave none behind. The second case shows that an unknown release is
  // reported before the missing canary.
  const Case kCases[] = {
      {b + "/start", R"({"platform":"windows-amd64","version":"0.3.0"})", 409,
       "Choose the building's first screen (the canary) before an update."},
      {b + "/start", R"({"platform":"windows-amd64","version":"0.9.0"})", 404,
       "No release 0.9.0 for windows-amd64 is kept."},
      {b + "/plan", R"({"canary":"nope"})", 400,
       "The first screen must be a screen of this building."},
      {b + "/plan", R"({"windowStart":"2:00","windowEnd":"05:00"})", 400,
       "The update window needs two different times as HH:MM."},
      {b + "/plan", R"({"provingMinutes":0})", 400,
       "The proving time must be from 1 minute to 7 days."},
      {b + "/rollback", "{}", 409, "This building has no update to roll back."},
      {"/api/updates/nope/plan", "{}", 404, "Building not found."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const http::Response r = h.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ServerHarness::Error(r), c.error);
  }
  EXPECT_EQ(ServerHarness::Json(h.Get("/api/updates")).at("keyId").as_string(), "d29610d4439dba1a");
}

}  // namespace
}  // namespace signage
