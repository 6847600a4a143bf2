// Fixtures for the player's unit tests: a scripted stand-in for the server
// behind the HttpsClient seam and a paired data directory. (LogCapture, which
// these tests use too, lives in test_util.h.)
//
// ScriptedClient answers each Send with the next scripted reply or transport
// error and records every request; it may be called from several threads.
// PlayerFixture is a player paired in a fresh directory against one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "signage/base/log.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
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
  void Reply(const SyncResponse& r);
  // The next call fails as a transport failure with e.
  void Fail(Error e);

  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body, std::stop_token) override;

  std::vector<HttpsRequest> requests() const;
  // The body of the last request read as a SyncRequest.
  SyncRequest lastSync() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::variant<HttpsReply, Error>> script_;
  std::vector<HttpsRequest> requests_;
};

// A Waiter whose waits never elapse: a wait of zero or less passes at once,
// any other lasts until its stop fires. Loops that wait through it act only
// on what wakes them.
bool untilStopped(std::stop_token stop, std::chrono::milliseconds d);

// Writes dir/player.json as pairing would, for kServerOrigin and kScreenToken.
void writePlayerConfig(const std::filesystem::path& dir);

// Loads the player paired in dir (which must hold player.json) with client,
// clock (as both its clocks), waiter and, when given, the cache file's writer
// injected.
std::unique_ptr<Player> openPlayer(const std::filesystem::path& dir,
                                   std::shared_ptr<HttpsClient> client, const FakeClock& clock,
                                   Waiter wait = waitFor, FileWriter* writer = nullptr);

// A player paired in a fresh directory, with a scripted server and a fake
// clock; the tests of one exchange derive their suites from it.
class PlayerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path dir() const { return tmp_.path(); }
  // Loads the player from dir() again, as a restart does.
  void open();
  // cache.json's content, or its read error in brackets.
  std::string cacheFile() const;
  // Stores snapshot revision `revision` with weather `temperature` through
  // a successful sync.
  void storeSnapshot(int64_t revision, int64_t temperature);

  TempDir tmp_;
  FakeClock clock_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::unique_ptr<Player> player_;
};

// A directory that passes Validate, with `rows` tenants.
Directory validDirectory(int rows = 3);

Snapshot makeSnapshot(int64_t revision, int rows = 3);

Weather makeWeather(int64_t temperature);

}  // namespace signage::test
