/*
 * Drives updateRound, one pass of the player's update task, with scripted HTTP replies, a fake
 * clock and signed test releases. A round sends the update check, may download and check the
 * offered release, writes the update record and may call switch_now. The tests compare the step it
 * returns with the record on disk and the requests the client saw. switch_now counts into the
 * Fixture, so the Fixture must outlive the parts made from it.
 */
#include "signage/player/update_task.h"

#include <gtest/gtest.h>

#include <string>

#include "signage/json/json_record.h"
#include "signage/model/update_exchange.h"
#include "signage/platform/files.h"
#include "tests/release_fixtures.h"
#include "tests/scripted_https_client.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using test::kSignedReleases;
using test::ScriptedHttpsClient;

constexpr char kServer[] = "http://127.0.0.1:9";
const std::string kCheckUrl = std::string(kServer) + "/api/player/update";
// 03:00 in Chicago (UTC-6 in January), inside the window below.
const Time kInWindow = ParseTime("2030-01-01T09:00:00Z").value();

HttpsReply ok(std::string body) {
  return HttpsReply{.status = 200, .location = "", .body = std::move(body), .body_truncated = false};
}

// Builds the server's answer to a check: r on offer with a window of 02:00 to 05:00 Chicago time.
// A manifest given here replaces the release's own, while version and URL stay those of r.
std::string offerReply(const test::SignedRelease& r, std::string manifest = "") {
  UpdateCheckReply reply;
  reply.offer = UpdateOfferBody{std::string(r.version),
                                false,
                                manifest.empty() ? std::string(r.manifest) : manifest,
                                "/api/player/release/windows-amd64/" + std::string(r.version),
                                "02:00",
                                "05:00",
                                "America/Chicago"};
  reply.check_seconds = 300;
  return WriteJson(reply).value();
}

struct Fixture {
  TempDir dir;
  ScriptedHttpsClient client;
  FakeClock clock{kInWindow};
  PlayerConfig config{.server = kServer, .device_id = "d1", .token = std::string(64, 'a')};
  RendererReport renderer;
  int switches = 0;

  UpdateTaskParts parts(std::string running = "0.2.0", std::string kept = "") {
    return UpdateTaskParts{.client = client,
                           .config = config,
                           .renderer = renderer,
                           .clock = clock,
                           .wait = [](std::stop_token, std::chrono::milliseconds) { return true; },
                           .dir = dir.path(),
                           .key = ParseReleaseKey(test::kReleaseKeyA).value(),
                           .platform = "windows-amd64",
                           .running_version = std::move(running),
                           .kept_version = std::move(kept),
                           .writer = &DiskWriter::Instance(),
                           .switch_now = [this] { ++switches; }};
  }
  UpdateRecord record() const { return LoadUpdateRecord(dir.path()).value(); }
};

TEST(UpdateTaskTest, TakesOnlyASoundOfferAndSwitchesWithOneRecordWrite) {
  const test::SignedRelease& release = kSignedReleases[1];  // 0.3.0
  const std::string file_url = std::string(kServer) + "/api/player/release/windows-amd64/0.3.0";
  std::string forged(release.manifest);
  // Flipping one bit keeps the manifest's length and all its other text, so the signature is the
  // only thing wrong with it.
  forged[forged.rfind('"') - 3] ^= 1;  // a signature byte
  struct Case {
    std::string name;
    std::string reply;                   // the update check's
    std::string file;                    // what the release URL serves
    std::function<void(Fixture&, UpdateTaskParts&)> change;
    UpdateStep step;
    std::string reason;  // of the refusal reported, "" for none
  };
  const auto none = [](Fixture&, UpdateTaskParts&) {};
  // Each refused case spoils one thing in the sound one. In "truncated" the body is the 11
  // characters of "release 0.3", hence the 11 bytes in the reason. The expired case moves to 2037
  // but keeps 09:00 UTC, still 03:00 in Chicago, so the window does not hide the expiry. 13:00 UTC
  // is 07:00 there, after the window, and that is no refusal: nothing is recorded.
  const Case kCases[] = {
      {"sound", offerReply(release), std::string(release.file), none, UpdateStep::kSwitched, ""},
      {"wrong hash", offerReply(release), "release 0.3.1\n", none, UpdateStep::kReport, "SHA-256"},
      {"truncated", offerReply(release), "release 0.3", none, UpdateStep::kReport, "11 bytes"},
      {"bad signature", offerReply(release, forged), std::string(release.file), none,
       UpdateStep::kReport, "signature"},
      {"older", offerReply(release), std::string(release.file),
       [](Fixture&, UpdateTaskParts& p) { p.running_version = "0.3.5"; }, UpdateStep::kReport,
       "older"},
      {"expired", offerReply(release), std::string(release.file),
       [](Fixture& f, UpdateTaskParts&) { f.clock.Set(ParseTime("2037-01-01T09:00:00Z").value()); },
       UpdateStep::kReport, "expired"},
      {"another key", offerReply(release), std::string(release.file),
       [](Fixture&, UpdateTaskParts& p) { p.key = ParseReleaseKey(test::kReleaseKeyB).value(); },
       UpdateStep::kReport, "signed with key"},
      {"outside the window", offerReply(release), std::string(release.file),
       [](Fixture& f, UpdateTaskParts&) { f.clock.Set(ParseTime("2030-01-01T13:00:00Z").value()); },
       UpdateStep::kIdle, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.client.Set(kCheckUrl, {.reply = ok(c.reply)});
    f.client.Set(file_url, {.reply = ok(c.file)});
    UpdateTaskParts parts = f.parts();
    // The change must come before updateRound, whose time argument is read from the clock that the
    // change may have set.
    c.change(f, parts);
    EXPECT_EQ(updateRound({}, parts, f.clock.Now()).step, c.step);
    const UpdateRecord record = f.record();
    if (c.step == UpdateStep::kSwitched) {
      EXPECT_EQ(f.switches, 1);
      EXPECT_EQ(record.current, "0.3.0");
      EXPECT_EQ(record.previous, "");
      EXPECT_EQ(record.step, kUpdateTrial);
      EXPECT_EQ(readFile(VersionDir(f.dir.path(), "0.3.0") / PlayerExeName()).value(), release.file);
      // The download carried the screen token and could not run past the size.
      const test::SentRequest fetch = f.client.sent().back();
      // One byte more than the release's size is enough to tell a body that is too long from one
      // that fits exactly.
      EXPECT_EQ(fetch.max_body, release.file.size() + 1);
      EXPECT_EQ(fetch.request.headers.at(0).second, "Bearer " + f.config.token);
      continue;
    }
    EXPECT_EQ(f.switches, 0);
    EXPECT_EQ(record.current, "");
    // A file that was not accepted must not lie in its version's folder under the name a kept
    // player is started by.
    EXPECT_FALSE(std::filesystem::exists(VersionDir(f.dir.path(), "0.3.0") / PlayerExeName()));
    if (c.reason.empty()) {
      EXPECT_FALSE(record.outcome);
      continue;
    }
    ASSERT_TRUE(record.outcome);
    EXPECT_EQ(record.outcome->result, "refused");
    EXPECT_NE(record.outcome->reason.find(c.reason), std::string::npos) << record.outcome->reason;
    // Reported with the next check, then cleared; the same release is not
    // fetched again.
    const std::size_t sent = f.client.sent().size();
    EXPECT_EQ(updateRound({}, parts, f.clock.Now()).step, UpdateStep::kIdle);
    EXPECT_NE(f.client.sent().at(sent).request.body.find("\"refused\""), std::string::npos);
    EXPECT_EQ(f.client.sent().size(), sent + 1);
    EXPECT_FALSE(f.record().outcome);
  }
}

TEST(UpdateTaskTest, AFailedDownloadIsRetriedNotRefused) {
  Fixture f;
  f.client.Set(kCheckUrl, {.reply = ok(offerReply(kSignedReleases[1]))});
  f.client.Set(std::string(kServer) + "/api/player/release/windows-amd64/0.3.0",
               {.reply = Error::Unavailable("connection reset")});
  UpdateTaskParts parts = f.parts();
  // A lost connection says nothing about the release itself, so no outcome is recorded and the
  // release is not marked as refused.
  EXPECT_EQ(updateRound({}, parts, f.clock.Now()).step, UpdateStep::kRetry);
  EXPECT_FALSE(f.record().outcome);
  EXPECT_EQ(f.record().current, "");
}

TEST(UpdateTaskTest, AVersionOnTrialSettlesOnlyOnceItsPageRendersAfterItStarted) {
  Fixture f;
  ASSERT_TRUE(SaveUpdateRecord(f.dir.path(), UpdateRecord{.current = "0.3.0",
                                                          .previous = "",
                                                          .step = kUpdateTrial,
                                                          .trial_since = f.clock.Now(),
                                                          .trial_starts = 1,
                                                          .outcome = std::nullopt,
                                                          .failed = {},
                                                          .refused = {}}));
  // Offers are not taken on trial.
  f.client.Set(kCheckUrl, {.reply = ok(offerReply(kSignedReleases[2]))});
  // The running version equals the record's current one, so this process is the trial itself.
  UpdateTaskParts parts = f.parts("0.3.0", "0.3.0");
  f.renderer.Record(f.clock.Now(), 1, 1);  // before this process started
  f.clock.Advance(std::chrono::seconds(1));
  const Time started = f.clock.Now();
  // The last render is one second older than started, so it proves nothing about this process and
  // the trial stays open.
  EXPECT_EQ(updateRound({}, parts, started).step, UpdateStep::kIdle);
  EXPECT_EQ(f.record().step, kUpdateTrial);

  f.clock.Advance(std::chrono::seconds(15));
  f.renderer.Record(f.clock.Now(), 1, 1);
  // The last render is now 15 seconds after started, so this round clears the step and records the
  // outcome for the server.
  EXPECT_EQ(updateRound({}, parts, started).step, UpdateStep::kReport);
  UpdateRecord record = f.record();
  EXPECT_EQ(record.step, "");
  ASSERT_TRUE(record.outcome);
  EXPECT_EQ(record.outcome->result, "installed");
  // A further release was on offer in both rounds and was left alone.
  EXPECT_EQ(f.switches, 0);
}

}  // namespace
}  // namespace signage
