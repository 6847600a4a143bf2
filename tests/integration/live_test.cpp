// The live path as `serve` runs it, over real loopback sockets: a screen's
// wait and the console's events request are held until a publish answers
// them, a wait with nothing new ends when the expiry task ends its hold, and
// the stop answers a held wait at once. Real time only bounds the waits, so
// that a fault fails instead of hanging; the hold is short so that its end
// comes soon.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "signage/server/serve.h"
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

constexpr auto kHold = 2s;
// Longer than any hold, shorter than a hang.
constexpr auto kGuard = 20s;

class LiveServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string seeded;
    ASSERT_TRUE(seedWithoutWeather(data_, &seeded)) << seeded;
    std::promise<uint16_t> bound;
    std::future<uint16_t> port = bound.get_future();
    ServeOptions options;
    options.server.password_hasher.iterations = 1000;
    options.server.wait_hold = kHold;
    options.http.log = {};
    options.http.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
    served_ = std::async(std::launch::async, [this, options]() mutable {
      return serveCentral(stop_.get_token(), data_.string(), "127.0.0.1:0", "http://127.0.0.1:9870",
                          std::move(options));
    });
    ASSERT_EQ(port.wait_for(kGuard), std::future_status::ready) << "the server did not start";
    port_ = port.get();
    owner_ = std::make_unique<HttpClient>(port_, kGuard);
    Status s = test::setUpOwner(*owner_, readAll(data_ / "setup-key.txt"), "owner",
                                "correct horse battery staple");
    ASSERT_TRUE(s) << s.error().message();
    Result<HttpReply> state = owner_->get("/api/state");
    ASSERT_TRUE(state && state->status == 200);
    building_ = std::string(state->json().at("buildings").at(0).at("id").as_string());
  }

  void TearDown() override {
    stop_.request_stop();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(kGuard), std::future_status::ready) << "serving did not end";
      Status s = served_.get();
      EXPECT_TRUE(s) << s.error().message();
    }
  }

  // Registers and pairs a screen; returns its id and token.
  std::pair<std::string, std::string> Pair(const std::string& name) {
    Result<HttpReply> made =
        owner_->postJson("/api/devices", json::value{{"buildingId", building_}, {"name", name}});
    EXPECT_TRUE(made && made->status == 201);
    if (!made || made->status != 201) return {};
    HttpClient player(port_, kGuard);
    Result<HttpReply> paired =
        player.postJson("/api/player/pair", json::value{{"code", made->json().at("code")}});
    EXPECT_TRUE(paired && paired->status == 200);
    if (!paired || paired->status != 200) return {};
    return {std::string(made->json().at("id").as_string()),
            std::string(paired->json().at("token").as_string())};
  }

  // A wait on a connection of its own, answered on another thread.
  std::future<Result<HttpReply>> StartWait(const std::string& token, int64_t revision) {
    return std::async(std::launch::async, [this, token, revision] {
      HttpClient player(port_, kGuard);
      return player.postJson("/api/player/wait", json::value{{"revision", revision}},
                             {{"Authorization", "Bearer " + token}});
    });
  }

  // Polls the state reply until the screen shows as live: its wait has
  // arrived. False when it does not within the guard.
  bool AwaitLive(const std::string& id) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      Result<HttpReply> state = owner_->get("/api/state");
      if (!state || state->status != 200) return false;
      const json::value body = state->json();
      for (const json::value& d : body.at("devices").as_array()) {
        if (d.at("id").as_string() == id && d.at("live").as_bool()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir tmp_;
  const fs::path data_ = tmp_.path() / "data";
  std::stop_source stop_;
  std::future<Status> served_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpClient> owner_;
  std::string building_;
};

TEST_F(LiveServeTest, APublishAnswersHeldRequestsTheHoldEndsAndTheStopAnswersAtOnce) {
  const auto [lobby, lobby_token] = Pair("Lobby");
  ASSERT_FALSE(lobby_token.empty());

  // A wait for revision 1, held: the screen shows as live once it is in.
  std::future<Result<HttpReply>> wait = StartWait(lobby_token, 1);
  ASSERT_TRUE(AwaitLive(lobby)) << "the wait did not arrive";
  // The console's events request, held from the cursor of now.
  Result<HttpReply> cursor = owner_->get("/api/events");
  ASSERT_TRUE(cursor && cursor->status == 200);
  const std::string query =
      "/api/events?stream=" + std::string(cursor->json().at("stream").as_string()) +
      "&after=" + std::to_string(cursor->json().at("seq").to_number<int64_t>());
  std::future<Result<HttpReply>> events = std::async(std::launch::async, [this, &query] {
    HttpClient console(port_, kGuard);
    for (const auto& [name, value] : owner_->defaultHeaders()) console.setHeader(name, value);
    return console.get(query);
  });

  Result<HttpReply> state = owner_->get("/api/state");
  ASSERT_TRUE(state && state->status == 200);
  const int64_t version =
      state->json().at("buildings").at(0).at("draftVersion").to_number<int64_t>();
  Result<HttpReply> published = owner_->postJson("/api/buildings/" + building_ + "/publish",
                                                 json::value{{"version", version}});
  ASSERT_TRUE(published && published->status == 200);

  // The hold is short: a wait that ran out before the publish is made again,
  // as the player does, and then hears of it at once.
  Result<HttpReply> answer = wait.get();
  for (int tries = 0; answer && answer->body == "{\"changed\":false}\n" && tries < 5; ++tries) {
    answer = StartWait(lobby_token, 1).get();
  }
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"changed\":true,\"revision\":2}\n");

  Result<HttpReply> told = events.get();
  ASSERT_TRUE(told) << told.error().message();
  ASSERT_EQ(told->status, 200) << told->body;
  bool building_told = false;
  const json::value told_body = told->json();
  for (const json::value& e : told_body.at("events").as_array()) {
    if (e.at("type") == "building") {
      building_told = e.at("building").at("published").at("revision").to_number<int64_t>() == 2;
    }
  }
  // Or the hold ran out before the publish: then no events, and the next
  // request brings them.
  if (told_body.at("events").as_array().empty()) {
    Result<HttpReply> next = owner_->get(query);
    ASSERT_TRUE(next && next->status == 200);
    const json::value next_body = next->json();
    for (const json::value& e : next_body.at("events").as_array()) {
      if (e.at("type") == "building") building_told = true;
    }
  }
  EXPECT_TRUE(building_told) << told->body;

  // Nothing new: the expiry task ends the hold.
  answer = StartWait(lobby_token, 2).get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "{\"changed\":false}\n");

  // The stop answers a held wait at once, and serving ends.
  const auto [annex, annex_token] = Pair("Annex");
  wait = StartWait(annex_token, 2);
  ASSERT_TRUE(AwaitLive(annex));
  stop_.request_stop();
  answer = wait.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "{\"changed\":false}\n");
  ASSERT_EQ(served_.wait_for(kGuard), std::future_status::ready) << "serving did not end";
}

}  // namespace
}  // namespace signage
