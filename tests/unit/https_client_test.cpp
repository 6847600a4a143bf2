// The platform's client (newHttpsClient: CurlClient; WinHttpClient in the
// Windows build) against loopback servers that the tests run: what it sends,
// the reply it returns, the body cap, redirects handed back unfollowed, the
// time limit of the client and of one request, cancellation in flight, and,
// for libcurl only, its error texts, the protocol limit, the resolve seam,
// and certificate checks and a stop over real TLS.
#include "signage/net/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_server.h"

#ifndef _WIN32
#include "signage/net/curl_client.h"
#include "tests/tls_server.h"
#endif

namespace signage {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

HttpsRequest Get(std::string url) {
  HttpsRequest r;
  r.url = std::move(url);
  return r;
}

HttpsClientOptions WithTimeout(milliseconds limit) {
  HttpsClientOptions o;
  o.timeout = limit;
  return o;
}

// What the server saw of the last request.
struct Seen {
  std::mutex mu;
  int count = 0;
  http::Request last;

  void Record(const http::Request& r) {
    std::lock_guard lock(mu);
    ++count;
    last = r;
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }
};

class HttpsClientTest : public testing::Test {
 protected:
  Seen seen;
  test::Gate gate;
};

TEST_F(HttpsClientTest, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
  test::LoopbackServer server([&](const http::Request& r) {
    seen.Record(r);
    http::Response out = http::textResponse(201, "made: " + r.body);
    out.headers.Set("X-Reply", "yes");
    return out;
  });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  HttpsRequest req;
  req.method = "POST";
  req.url = server.url("/api/things?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  // Larger than the size at which libcurl would otherwise wait for a
  // "100 Continue".
  req.body = "{\"name\":\"" + std::string(5000, 'n') + "\"}";

  Result<HttpsReply> reply = client->Send(req, 1 << 20, {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "made: " + req.body);
  EXPECT_FALSE(reply->body_truncated);
  EXPECT_EQ(reply->location, "");

  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.last.method, "POST");
  EXPECT_EQ(seen.last.target, "/api/things?x=1");
  EXPECT_EQ(seen.last.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.last.headers.Get("Authorization"), "Bearer abc");
  EXPECT_EQ(seen.last.headers.Get("Expect"), "");
  EXPECT_EQ(seen.last.body, req.body);
}

TEST_F(HttpsClientTest, GetSendsNoBodyAndErrorStatusesAreReplies) {
  test::LoopbackServer server([&](const http::Request& r) {
    seen.Record(r);
    return http::textResponse(503, "down");
  });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  Result<HttpsReply> reply = client->Send(Get(server.url("/x")), 100, {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "down");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.last.method, "GET");
  EXPECT_EQ(seen.last.body, "");
}

TEST_F(HttpsClientTest, BodyIsCutAtTheCapAndMarked) {
  struct Case {
    std::size_t size;
    std::size_t cap;
  };
  const Case kCases[] = {{0, 0}, {10, 10}, {11, 10}, {1, 0}, {3 << 20, 1000}, {70000, 65536}};
  std::string body;
  std::mutex mu;
  test::LoopbackServer server([&](const http::Request&) {
    std::lock_guard lock(mu);
    return http::textResponse(200, body);
  });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", cap " << c.cap);
    std::string want(c.size, 'x');
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + i % 26);
    {
      std::lock_guard lock(mu);
      body = want;
    }
    Result<HttpsReply> reply = client->Send(Get(server.url("/big")), c.cap, {});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body_truncated, c.size > c.cap);
    EXPECT_EQ(reply->body, want.substr(0, c.cap));
  }
}

TEST_F(HttpsClientTest, RedirectIsReturnedWithItsLocationAndNotFollowed) {
  test::LoopbackServer server([&](const http::Request& r) {
    seen.Record(r);
    http::Response out = http::textResponse(302, "");
    out.headers.Set("Location", "/elsewhere");
    return out;
  });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const int before = seen.Count();
    HttpsRequest req = Get(server.url("/start"));
    req.method = method;
    req.body = "{}";
    Result<HttpsReply> reply = client->Send(req, 1000, {});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->location, "/elsewhere");
    EXPECT_EQ(seen.Count(), before + 1);
  }
}

TEST_F(HttpsClientTest, TimeLimitEndsAStalledExchange) {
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
    const std::unique_ptr<HttpsClient> client = newHttpsClient(WithTimeout(c.client_limit));
    HttpsRequest req = Get(server.url("/slow"));
    req.timeout = c.request_limit;
    Result<HttpsReply> reply = client->Send(req, 1000, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), ErrorCode::kUnavailable);
    EXPECT_THAT(reply.error().message(), HasSubstr("timed out"));
  }
}

TEST_F(HttpsClientTest, StopEndsACallInFlight) {
  test::LoopbackServer server([&](const http::Request&) {
    gate.Hold();
    return http::textResponse(200, "late");
  });
  test::Gate::ReleaseOnExit release{gate};
  // A limit far beyond the test's run: only the stop can end the call.
  const std::unique_ptr<HttpsClient> client = newHttpsClient(WithTimeout(std::chrono::minutes(5)));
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

TEST_F(HttpsClientTest, StopBeforeTheCallSendsNothing) {
  test::LoopbackServer server([&](const http::Request& r) {
    seen.Record(r);
    return http::textResponse(200, "");
  });
  std::stop_source stop;
  stop.request_stop();
  Result<HttpsReply> reply = newHttpsClient()->Send(Get(server.url("/")), 1000, stop.get_token());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(seen.Count(), 0);
}

#ifndef _WIN32
TEST_F(HttpsClientTest, TransportFailuresAreErrorsWithLibcurlsText) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    ErrorCode code;
    std::string text;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", ErrorCode::kUnavailable,
       "Couldn't connect to server"},
      // Only http and https are spoken: no local files, no other protocols.
      {"file:///etc/hostname", ErrorCode::kUnavailable, "Unsupported protocol"},
      {"ftp://127.0.0.1/", ErrorCode::kUnavailable, "Unsupported protocol"},
      {"http://[::1/", ErrorCode::kInvalidArgument, "URL"},
  };
  CurlClient client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Result<HttpsReply> reply = client.Send(Get(c.url), 1000, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_THAT(reply.error().message(), HasSubstr(c.text));
  }
}

TEST_F(HttpsClientTest, ResolveEntriesPointANameAtLoopback) {
  test::LoopbackServer server([&](const http::Request& r) {
    seen.Record(r);
    return http::textResponse(200, "ok");
  });
  const std::string host = "central.test:" + std::to_string(server.port());
  CurlTestOptions seams;
  seams.resolve = {host + ":127.0.0.1"};
  CurlClient client({}, seams);
  Result<HttpsReply> reply = client.Send(Get("http://" + host + "/healthz"), 1000, {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "ok");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.last.host, host);
}
// Over real TLS, for a fixed https host served on loopback: the certificate
// must chain to the trusted roots and name the host, or nothing is sent.
TEST(CurlClientTlsTest, CertificatesAreCheckedAgainstTheRootsAndTheHost) {
  const auto ok = [](const test::TlsRequest& r) {
    test::TlsReply reply;
    reply.body = "secure " + r.target;
    return reply;
  };
  test::TlsServer named(ok, "api.weather.gov");
  test::TlsServer other(ok, "other.example");
  struct Case {
    std::string_view name;
    const test::TlsServer& server;
    bool trust;  // the server's CA replaces the system's roots
    bool want;
  };
  const Case kCases[] = {
      {"trusted root, the host's own certificate", named, true, true},
      {"the system's roots only", named, false, false},
      {"trusted root, a certificate for another host", other, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.server.requests().size();
    // The connect-to entry sends the host's port 443 to the server.
    const std::string connect_to =
        "api.weather.gov:443:127.0.0.1:" + std::to_string(c.server.port());
    CurlTestOptions seams;
    if (c.trust) seams.ca_file = c.server.ca_file();
    seams.connect_to = {connect_to};
    CurlClient client({}, seams);
    Result<HttpsReply> reply = client.Send(Get("https://api.weather.gov/x?y=1"), 1000, {});
    if (c.want) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "secure /x?y=1");
      EXPECT_EQ(c.server.requests().size(), before + 1);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), ErrorCode::kUnavailable) << reply.error().message();
      EXPECT_EQ(c.server.requests().size(), before);
    }
  }
}

TEST(CurlClientTlsTest, StopEndsAHeldExchange) {
  test::TlsServer server([](const test::TlsRequest&) {
    test::TlsReply reply;
    reply.hold = true;
    return reply;
  });
  CurlTestOptions seams;
  seams.ca_file = server.ca_file();
  seams.connect_to = {server.connect_to()};
  CurlClient client(WithTimeout(std::chrono::minutes(5)), seams);
  std::stop_source stop;
  std::optional<Result<HttpsReply>> reply;
  std::thread call(
      [&] { reply = client.Send(Get("https://api.weather.gov/slow"), 1000, stop.get_token()); });
  const bool held = server.AwaitHeld();
  stop.request_stop();
  call.join();
  if (!held) server.Release();
  ASSERT_TRUE(held);
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().code(), ErrorCode::kCancelled);
}
#endif

TEST_F(HttpsClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  test::LoopbackServer server(
      [&](const http::Request& r) { return http::textResponse(200, r.target); });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  constexpr int kThreads = 4;
  std::vector<std::optional<Result<HttpsReply>>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { replies[i] = client->Send(Get(server.url("/n" + std::to_string(i))), 100, {}); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(replies[i].has_value() && *replies[i]);
    EXPECT_EQ((*replies[i])->body, "/n" + std::to_string(i));
  }
}

}  // namespace
}  // namespace signage
