// The screen player end to end: the built executable paired with a real
// `directory serve` on loopback, following publications, passing its page's
// heartbeat to the server, and playing on through a stopped server and a
// revoked screen.
//
// The player keeps its product intervals (3 s after a new snapshot, then
// 300 s), so the test publishes again inside the 3-second window that follows
// the first snapshot, and restarts the player where it needs an immediate
// sync. Real time is used only to wait for the child processes; every wait
// has a bound.
#include "signage/player/sync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http_client.h"
#include "tests/process_runner.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpReply;
using SteadyClock = std::chrono::steady_clock;

constexpr char kOwner[] = "owner";
constexpr char kPassword[] = "correct horse battery staple";
// Bound on any start, stop or expected change; reaching it fails the test.
constexpr auto kHangGuard = 15s;
constexpr char kUnavailable[] = "Sync unavailable; keeping saved directory: ";

// Calls check every 20 ms until it holds or kHangGuard passes.
bool eventually(const std::function<bool()>& check) {
  const auto deadline = SteadyClock::now() + kHangGuard;
  while (!check()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The published revision in the player's /api/screen reply; 0 when it holds
// none, -1 when the call failed.
int64_t screenRevision(HttpClient& player) {
  Result<HttpReply> r = player.get("/api/screen");
  if (!r || r->status != 200) return -1;
  const json::value v = r->json();
  if (!v.is_object() || !v.as_object().contains("snapshot")) return -1;
  const json::value& snap = v.at("snapshot");
  return snap.is_null() ? 0 : snap.at("revision").to_number<int64_t>();
}

class PlayerEndToEndTest : public ::testing::Test {
 protected:
  // Starts `directory serve` on server_port_ and waits until it answers.
  void startServer() {
    std::string seeded;
    ASSERT_TRUE(seedWithoutWeather(server_data_, &seeded)) << seeded;
    const std::string address = "127.0.0.1:" + std::to_string(server_port_);
    server_ = start(
        {"serve", "-data", server_data_.string(), "-listen", address, "-public-url", origin()});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(eventually([&] {
      HttpClient probe(server_port_, 2s);
      Result<HttpReply> r = probe.get("/healthz");
      return r && r->status == 200;
    })) << server_->err();
  }

  // Starts `directory player` on player_port_ and waits until it answers.
  void startPlayer() {
    player_ = start({"player", "-data", player_data_.string(), "-listen", playerAddress()});
    ASSERT_NE(player_, nullptr);
    ASSERT_TRUE(eventually([&] {
      HttpClient probe(player_port_, 2s);
      Result<HttpReply> r = probe.get("/healthz");
      return r && r->status == 200;
    })) << player_->err();
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    std::string error;
    std::unique_ptr<ChildProcess> child =
        ChildProcess::Start(args, {.input = "", .cwd = tmp_.path(), .env = {}}, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

  // Stops a child with SIGTERM and expects a clean exit.
  static void stop(std::unique_ptr<ChildProcess>& child) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kHangGuard), 0) << child->err();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_port_); }
  std::string playerAddress() const { return "127.0.0.1:" + std::to_string(player_port_); }

  // The console's view of the one screen, from /api/state.
  json::object screenStatus(HttpClient& owner) {
    Result<HttpReply> state = owner.get("/api/state");
    if (!state || state->status != 200) return {};
    const json::value v = state->json();
    const json::array& devices = v.at("devices").as_array();
    return devices.empty() ? json::object() : devices.at(0).at("status").as_object();
  }

  TempDir tmp_;
  const fs::path server_data_ = tmp_.path() / "server";
  const fs::path player_data_ = tmp_.path() / "player";
  const uint16_t server_port_ = freePort();
  const uint16_t player_port_ = freePort();
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> player_;
};

TEST_F(PlayerEndToEndTest, PairsFollowsPublishingAndPlaysThroughOutagesAndRevocation) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  HttpClient owner(server_port_, kHangGuard);
  ASSERT_TRUE(test::setUpOwner(owner, readAll(server_data_ / "setup-key.txt"), kOwner, kPassword));

  Result<HttpReply> state = owner.get("/api/state");
  ASSERT_TRUE(state && state->status == 200);
  const json::object building = state->json().at("buildings").at(0).as_object();
  const std::string building_id(building.at("id").as_string());
  const int64_t draft_version = building.at("draftVersion").to_number<int64_t>();
  const int64_t first = building.at("published").at("revision").to_number<int64_t>();
  ASSERT_GE(first, 1);

  // Register the screen and pair it with the code typed at `pair`.
  Result<HttpReply> made = owner.postJson(
      "/api/devices", json::value{{"buildingId", building_id}, {"name", "Lobby north"}});
  ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().message());
  const std::string code(made->json().at("code").as_string());
  const Outcome paired = runDirectory({"pair", "-data", player_data_.string(), "-server", origin()},
                                      {.input = code + "\n", .cwd = {}, .env = {}});
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, "One-time pairing code: Screen paired. Credentials saved locally.\n");

  // The player syncs at once and stores the published directory.
  ASSERT_NO_FATAL_FAILURE(startPlayer());
  HttpClient screen(player_port_, kHangGuard);
  ASSERT_TRUE(eventually([&] { return screenRevision(screen) == first; })) << player_->err();

  // Within the 3 s before its follow-up sync: the page reports what it shows
  // and the owner publishes again.
  const std::string page_origin = "http://" + playerAddress();
  Result<HttpReply> beat = screen.postJson("/api/heartbeat", json::value{{"revision", first}},
                                           {{"Origin", page_origin}});
  ASSERT_TRUE(beat && beat->status == 200) << (beat ? beat->body : beat.error().message());
  Result<HttpReply> published = owner.postJson("/api/buildings/" + building_id + "/publish",
                                               json::value{{"version", draft_version}});
  ASSERT_TRUE(published && published->status == 200);
  const int64_t second = published->json().at("revision").to_number<int64_t>();
  ASSERT_EQ(second, first + 1);

  // The follow-up sync brings the new revision and reports the heartbeat.
  ASSERT_TRUE(eventually([&] { return screenRevision(screen) == second; })) << player_->err();
  json::object status;
  ASSERT_TRUE(eventually([&] {
    status = screenStatus(owner);
    return status.contains("renderedRevision") &&
           status.at("renderedRevision").to_number<int64_t>() == first;
  })) << json::serialize(status);
  EXPECT_NE(status.at("rendererSeen").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(status.at("version").as_string(), "0.1.0");
  EXPECT_EQ(status.at("platform").as_string(), playerPlatform());
  const json::value cached = json::parse(readAll(player_data_ / "cache.json"));
  EXPECT_EQ(cached.at("snapshot").at("revision").to_number<int64_t>(), second);

  // With the server gone, the next sync fails and the player plays on.
  stop(server_);
  ASSERT_TRUE(
      player_->waitForErr(std::string(kUnavailable) + "server connection failed: ", kHangGuard))
      << player_->err();
  EXPECT_EQ(screenRevision(screen), second);
  Result<HttpReply> health = screen.get("/healthz");
  ASSERT_TRUE(health && health->status == 200);
  EXPECT_TRUE(health->json().at("cached").as_bool());

  // Revoked while the server is back: the restarted player keeps its saved
  // directory and its syncs are refused.
  ASSERT_NO_FATAL_FAILURE(startServer());
  HttpClient owner2(server_port_, kHangGuard);
  ASSERT_TRUE(test::logIn(owner2, kOwner, kPassword));
  const std::string device_id(made->json().at("id").as_string());
  Result<HttpReply> revoked =
      owner2.postJson("/api/devices/" + device_id + "/revoke", json::value(json::object()));
  ASSERT_TRUE(revoked && revoked->status == 200);
  stop(player_);
  ASSERT_NO_FATAL_FAILURE(startPlayer());
  ASSERT_TRUE(
      player_->waitForErr(std::string(kUnavailable) + "server returned HTTP 403\n", kHangGuard))
      << player_->err();
  HttpClient screen2(player_port_, kHangGuard);
  EXPECT_EQ(screenRevision(screen2), second);
  stop(player_);
  stop(server_);
  EXPECT_EQ(player_->err().find("Saved new published directory"), std::string::npos);
}

TEST_F(PlayerEndToEndTest, RefusesAnyListenHostButTheLoopbackAddressBeforeReadingAnything) {
  const fs::path absent = tmp_.path() / "absent";
  const std::string kRefused[] = {"localhost:" + std::to_string(player_port_),
                                  "[::1]:8765",
                                  "0.0.0.0:8765",
                                  ":8765",
                                  "127.0.0.1",
                                  "127.0.0.2:8765"};
  for (const std::string& listen : kRefused) {
    SCOPED_TRACE(listen);
    const Outcome o = runDirectory({"player", "-data", absent.string(), "-listen", listen}, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_GE(o.err.size(), 20u);
    EXPECT_EQ(o.err.substr(std::min<std::size_t>(20, o.err.size())),
              "player must listen on 127.0.0.1\n");
    EXPECT_FALSE(fs::exists(absent));
  }
  // An unpaired data directory fails on loading, after the address passed.
  const Outcome o = runDirectory(
      {"player", "-data", absent.string(), "-listen", "127.0.0.1:" + std::to_string(player_port_)},
      {});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("player.json"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace signage
