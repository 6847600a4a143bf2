// A storm of sign-ins against the central server as `serve` runs it, over
// real loopback sockets, with the password hash replaced by one that blocks
// until the test releases it. Nothing here depends on timing: while every
// hash slot is held, the other requests must answer at all, and the stop
// must end the server although no hash ever returns by itself. Real time
// bounds only the waits, so that a fault fails instead of hanging.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "signage/server/serve.h"
#include "tests/blocking_hash.h"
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

constexpr char kPassword[] = "correct horse battery staple";
constexpr int kSlots = 2;
constexpr int kStorm = 40;  // over 4 client addresses, within their attempt limits

class SignInStormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string seeded;
    ASSERT_TRUE(seedWithoutWeather(data_, &seeded)) << seeded;
    std::promise<uint16_t> bound;
    std::future<uint16_t> port = bound.get_future();
    ServeOptions options;
    options.server.password_hasher.hash = hash_.Function();
    options.server.password_hasher.slots = kSlots;
    // As few workers as there are slots: a request that held one while its
    // hash waits would leave none for anything else.
    options.http.worker_threads = kSlots;
    options.http.log = {};
    options.http.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
    served_ = std::async(std::launch::async, [this, options]() mutable {
      return serveCentral(stop_.get_token(), data_.string(), "127.0.0.1:0",
                          "http://127.0.0.1:9870", std::move(options));
    });
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready) << "the server did not start";
    port_ = port.get();

    HttpClient owner(port_);
    const std::string key = readAll(data_ / "setup-key.txt");
    Status s = test::setUpOwner(owner, key, "owner", kPassword);
    ASSERT_TRUE(s) << s.error().message();
    owner_headers_ = owner.defaultHeaders();

    // A paired screen for the sync.
    Result<HttpReply> state = owner.get("/api/state");
    ASSERT_TRUE(state && state->status == 200);
    const std::string building(state->json().at("buildings").at(0).at("id").as_string());
    Result<HttpReply> made =
        owner.postJson("/api/devices", json::value{{"buildingId", building}, {"name", "Lobby"}});
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().message());
    Result<HttpReply> paired =
        owner.postJson("/api/player/pair", json::value{{"code", made->json().at("code")}});
    ASSERT_TRUE(paired && paired->status == 200);
    screen_token_ = std::string(paired->json().at("token").as_string());
  }

  void TearDown() override {
    hash_.Release();
    stop_.request_stop();
    for (std::thread& t : storm_) t.join();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(30s), std::future_status::ready) << "serving did not end";
      Status s = served_.get();
      EXPECT_TRUE(s) << s.error().message();
    }
  }

  // Starts kStorm wrong-password sign-ins, each on a connection of its own,
  // and waits until every hash slot is held by one of them.
  void startStorm() {
    hash_.Arm();
    storm_replies_.resize(kStorm);
    for (int i = 0; i < kStorm; ++i) {
      storm_.emplace_back([this, i] {
        HttpClient client(port_, 30s);
        storm_replies_[i] = client.postJson(
            "/api/login", json::value{{"username", "owner"}, {"password", "wrong password!"}},
            {{"X-Forwarded-For", "198.51.100." + std::to_string(i % 4 + 1)}});
      });
    }
    ASSERT_TRUE(hash_.WaitEntered(kSlots)) << "the sign-ins did not reach the hash";
  }

  void joinStorm() {
    for (std::thread& t : storm_) t.join();
    storm_.clear();
  }

  TempDir tmp_;
  const fs::path data_ = tmp_.path() / "data";
  test::BlockingHash hash_;
  std::stop_source stop_;
  std::future<Status> served_;
  uint16_t port_ = 0;
  test::HeaderList owner_headers_;
  std::string screen_token_;
  std::vector<std::thread> storm_;
  std::vector<Result<HttpReply>> storm_replies_;
};

TEST_F(SignInStormTest, EverythingElseAnswersWhileEveryHashSlotIsHeld) {
  ASSERT_NO_FATAL_FAILURE(startStorm());

  HttpClient other(port_, 10s);
  Result<HttpReply> health = other.get("/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);

  Result<HttpReply> sync = other.postJson(
      "/api/player/sync",
      json::value{{"revision", 0}, {"renderedRevision", 0}, {"version", "0.1.0"},
                  {"platform", "linux"}},
      {{"Authorization", "Bearer " + screen_token_}});
  ASSERT_TRUE(sync) << sync.error().message();
  EXPECT_EQ(sync->status, 200) << sync->body;

  HttpClient owner(port_, 10s);
  for (const auto& [name, value] : owner_headers_) owner.setHeader(name, value);
  Result<HttpReply> state = owner.get("/api/state");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->status, 200);

  // The hashes were never let go until now, so none of the above waited for one.
  EXPECT_EQ(hash_.MostAtOnce(), kSlots);
  hash_.Release();
  joinStorm();
  for (int i = 0; i < kStorm; ++i) {
    SCOPED_TRACE("sign-in " + std::to_string(i));
    ASSERT_TRUE(storm_replies_[i]) << storm_replies_[i].error().message();
    EXPECT_EQ(storm_replies_[i]->status, 401);
  }
}

TEST_F(SignInStormTest, StopEndsServingWithHashesHeldAndTheStateUntouched) {
  const std::string before = readAll(data_ / "state.json");
  ASSERT_NO_FATAL_FAILURE(startStorm());

  stop_.request_stop();  // what SIGTERM does; the hashes are never released
  ASSERT_EQ(served_.wait_for(30s), std::future_status::ready) << "serving did not end";
  Status s = served_.get();
  EXPECT_TRUE(s) << s.error().message();

  joinStorm();
  for (int i = 0; i < kStorm; ++i) {
    SCOPED_TRACE("sign-in " + std::to_string(i));
    // Answered "try again" or cut off by the close; never signed in or refused
    // as a wrong password on a hash that did not finish.
    if (storm_replies_[i]) {
      EXPECT_EQ(storm_replies_[i]->status, 503) << storm_replies_[i]->body;
    }
  }
  EXPECT_EQ(readAll(data_ / "state.json"), before);
}

}  // namespace
}  // namespace signage
