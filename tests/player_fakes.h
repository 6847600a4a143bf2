// Fixtures for the player's unit tests: a scripted stand-in for the server
// behind the HttpsClient seam and a paired data directory. (LogCapture, which
// these tests use too, lives in test_util.h.)
//
// ScriptedClient answers each Send with the next scripted reply or transport
// error and records every request; it may be called from several threads.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "signage/json_reader.h"
#include "signage/json_record.h"
#include "signage/log.h"
#include "signage/model_json.h"
#include "signage/net/https_client.h"
#include "signage/platform/files.h"
#include "signage/player/player.h"
#include "tests/test_util.h"

namespace signage::test {

inline const std::string kScreenToken(64, 'a');
inline constexpr char kServerOrigin[] = "http://127.0.0.1:9870";

class ScriptedClient final : public HttpsClient {
 public:
  // The next call gets status and body.
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back(HttpsReply{status, "", std::move(body), false});
  }
  // The next call gets a 200 reply with r as its JSON body.
  void Reply(const SyncResponse& r) {
    Result<std::string> text = WriteJson(r);
    ASSERT_TRUE(text) << text.error().message();
    Reply(200, *text);
  }
  // The next call fails as a transport failure with e.
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(e));
  }

  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body, std::stop_token) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (script_.empty()) {
      ADD_FAILURE() << "unscripted request to " << req.url;
      return Error::Unavailable("no scripted reply");
    }
    std::variant<HttpsReply, Error> next = std::move(script_.front());
    script_.pop_front();
    if (Error* e = std::get_if<Error>(&next)) return *e;
    HttpsReply reply = std::get<HttpsReply>(std::move(next));
    if (reply.body.size() > max_body) {
      reply.body.resize(max_body);
      reply.body_truncated = true;
    }
    return reply;
  }

  std::vector<HttpsRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The body of the last request read as a SyncRequest.
  SyncRequest lastSync() const {
    SyncRequest out;
    std::lock_guard lock(mu_);
    if (requests_.empty()) {
      ADD_FAILURE() << "no request was sent";
      return out;
    }
    Status s = ReadJson(requests_.back().body, out);
    EXPECT_TRUE(s) << s.error().message();
    return out;
  }
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return script_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::variant<HttpsReply, Error>> script_;
  std::vector<HttpsRequest> requests_;
};

// Writes dir/player.json as pairing would, for kServerOrigin and kScreenToken.
inline void writePlayerConfig(const std::filesystem::path& dir) {
  Result<std::string> text = WriteJsonIndented(
      PlayerConfig{kServerOrigin, "0123456789abcdef01234567", kScreenToken}, "  ");
  ASSERT_TRUE(text);
  Status s = atomicWrite(dir / "player.json", *text,
                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(s) << s.error().message();
}

// Loads the player paired in dir (which must hold player.json) with client,
// clock, waiter and, when given, the cache file's writer injected.
inline std::unique_ptr<Player> openPlayer(const std::filesystem::path& dir,
                                          std::shared_ptr<ScriptedClient> client,
                                          const Clock& clock, Waiter wait = waitFor,
                                          FileWriter* writer = nullptr) {
  Result<std::unique_ptr<Player>> p =
      NewPlayer(dir, PlayerOptions{.clock = &clock,
                                   .client = std::move(client),
                                   .wait = std::move(wait),
                                   .writer = writer});
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

// A directory that passes Validate, with `rows` tenants.
inline Directory validDirectory(int rows = 3) {
  Directory d;
  d.title = "Harbor Point";
  d.timezone = "America/New_York";
  d.background = "#102030";
  d.foreground = "#f0f0f0";
  d.weather_label = "Boston";
  d.latitude = 42.36;
  d.longitude = -71.06;
  d.weather_enabled = true;
  d.tenants.emplace();
  for (int i = 0; i < rows; ++i) {
    d.tenants->push_back(
        // Zero-padded so that the rows are already in Validate's order.
        Tenant{"row" + std::to_string(i), std::to_string(100 + i),
               std::string("Tenant ") + char('0' + i / 10) + char('0' + i % 10)});
  }
  return d;
}

inline Snapshot makeSnapshot(int64_t revision, int rows = 3) {
  return Snapshot{revision, Time::FromUnix(1735000000 + revision), validDirectory(rows)};
}

inline Weather makeWeather(int64_t temperature) {
  return Weather{
      temperature, "F",   "Sunny", Time::FromUnix(1735689000), Time::FromUnix(1735692600),
      42.36,       -71.06};
}

}  // namespace signage::test
