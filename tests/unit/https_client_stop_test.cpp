// The two ways the platform's client (newHttpsClient) ends an exchange that
// a loopback server holds: its time limit and the stop. They are apart from
// https_client_test because the Windows build's run under Wine leaves them
// out (label not_under_wine): there closing a request handle does not end a
// WinHTTP call blocked in it, which is how the client applies both on Windows.
#include "signage/net/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/loopback_server.h"

namespace signage {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

// A GET of url.
HttpsRequest Get(std::string url) {
  HttpsRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpsClientStopTest, TimeLimitEndsAStalledExchange) {
  test::Gate gate;
  test::LoopbackServer server([&](const http::Request&) {
    gate.Hold();
    return http::textResponse(200, "late");
  });
  test::Gate::ReleaseOnExit release{gate};
  struct Case {
    std::string_view name;
    milliseconds client_limit;
    std::optional<milliseconds> request_limit;
  };
  const Case kCases[] = {
      {"the client's limit", milliseconds(300), std::nullopt},
      {"the request's own, in place of the client's", std::chrono::minutes(5), milliseconds(300)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<HttpsClient> client = newHttpsClient({.timeout = c.client_limit});
    HttpsRequest req = Get(server.url("/slow"));
    req.timeout = c.request_limit;
    Result<HttpsReply> reply = client->Send(req, 1000, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), ErrorCode::kUnavailable);
    EXPECT_THAT(reply.error().message(), HasSubstr("timed out"));
  }
}

TEST(HttpsClientStopTest, StopEndsACallInFlight) {
  test::Gate gate;
  test::LoopbackServer server([&](const http::Request&) {
    gate.Hold();
    return http::textResponse(200, "late");
  });
  test::Gate::ReleaseOnExit release{gate};
  // A limit far beyond the test's run: only the stop can end the call.
  const std::unique_ptr<HttpsClient> client = newHttpsClient({.timeout = std::chrono::minutes(5)});
  std::stop_source stop;
  std::optional<Result<HttpsReply>> reply;
  std::thread call([&] { reply = client->Send(Get(server.url("/slow")), 1000, stop.get_token()); });
  const bool arrived = gate.WaitArrived();
  stop.request_stop();
  call.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().code(), ErrorCode::kCancelled);
}

}  // namespace
}  // namespace signage
