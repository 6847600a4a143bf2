// ServerHarness: a Server on a temporary data directory with a fake clock,
// driven through ServeHTTP without sockets; helpers to build requests and
// read replies; and PendingReply, for requests the server holds. For handler
// tests of the central server.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/platform/files.h"
#include "signage/server/server.h"
#include "tests/test_util.h"

namespace signage {

// A quick, deliberately weak hash count for tests that sign in often.
inline constexpr int kTestIterations = 1000;
inline constexpr char kTestPassword[] = "correct horse battery";

// The reply to a request that the server may answer later: each Respond it
// hands out records its calls, also after the PendingReply has gone.
// Thread-safe.
class PendingReply {
 public:
  http::Respond Respond() const;
  bool answered() const;
  // How often the Respond was called (the listener counts only the first).
  int calls() const;
  // The first reply given; a 599 reply when none was.
  http::Response reply() const;

 private:
  struct Box {
    std::mutex mu;
    std::optional<http::Response> reply;  // protected by mu
    int calls = 0;                        // protected by mu
  };
  const std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

class ServerHarness {
 public:
  // Opens a server on a fresh data directory (or `data` when given). The
  // store writes through `writer` when given (not owned; must outlive this).
  // The alert engine gets `alerts`, with the harness's clock.
  // Player releases are checked with release_key when given.
  explicit ServerHarness(std::string public_url = "http://127.0.0.1:9870",
                         std::optional<std::filesystem::path> data = std::nullopt,
                         FileWriter* writer = nullptr, AlertsOptions alerts = {},
                         std::optional<ReleaseKey> release_key = std::nullopt);

  // A request as a browser on the same origin would send it: JSON content
  // type for non-GET, the session cookie and CSRF token once signed in. Any
  // "?..." of path is the query (the path is taken as it is, undecoded).
  http::Request Make(std::string method, std::string path, std::string body = "") const;

  http::Response Do(const http::Request& r) const { return server->ServeHTTP(r); }
  // Serves r without waiting for its reply.
  std::shared_ptr<PendingReply> Start(const http::Request& r) const;
  http::Response Get(std::string path) const { return Do(Make("GET", std::move(path))); }
  http::Response Post(std::string path, std::string body) const {
    return Do(Make("POST", std::move(path), std::move(body)));
  }

  // Creates the owner through the setup endpoint and keeps the session.
  void SignIn();

  // Signs in as the owner that SignIn made, e.g. after a restart on its data.
  void LogIn();

  std::string setupKey() const;

  // Registers a screen for building_id (as the signed-in owner) and pairs it
  // as its player would; returns the screen's token ("" after a failure).
  std::string PairScreen(std::string_view building_id, std::string_view name) const;
  // The player's sync with token, reporting its page's heartbeat at
  // renderer_seen (now when not given).
  http::Response SyncScreen(std::string_view token,
                            std::optional<Time> renderer_seen = std::nullopt) const;

  // GET /api/state as the owner, expecting 200.
  boost::json::object StateJson() const;
  // The screen with id in the state reply (a test failure when there is none).
  boost::json::object DeviceJson(std::string_view id) const;
  // A player's request: no Origin, no cookie, its own address.
  static http::Request PlayerRequest(std::string path, std::string body,
                                     std::string address = "198.51.100.7");

  // The value of the directory_session cookie that r sets.
  static std::string cookieValue(const http::Response& r);

  static boost::json::value Json(const http::Response& r) { return boost::json::parse(r.body); }
  static std::string Error(const http::Response& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
  }

  const std::filesystem::path& data() const { return data_; }

  FakeClock clock;
  std::unique_ptr<Server> server;
  std::string session_id;
  std::string csrf;

 private:
  TempDir tmp_;
  std::filesystem::path data_;
};

}  // namespace signage
