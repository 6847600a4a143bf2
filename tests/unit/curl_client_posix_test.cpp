// The libcurl client of the Linux build (CurlClient): its error texts, the
// protocol limit, the resolve seam, and certificate checks and a stop over
// real TLS against a loopback server with a test CA. The Windows build's
// client has none of these seams; what both clients share is in
// https_client_test.
#include "signage/net/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/loopback_server.h"
#include "tests/tls_server.h"

namespace signage {
namespace {

using testing::HasSubstr;

// A GET of url.
HttpsRequest Get(std::string url) {
  HttpsRequest r;
  r.url = std::move(url);
  return r;
}

TEST(CurlClientTest, TransportFailuresAreErrorsWithLibcurlsText) {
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

TEST(CurlClientTest, ResolveEntriesPointANameAtLoopback) {
  test::LoopbackServer server([](const http::Request& r) { return http::textResponse(200, r.host); });
  const std::string host = "central.test:" + std::to_string(server.port());
  CurlTestOptions seams;
  seams.resolve = {host + ":127.0.0.1"};
  CurlClient client({}, seams);
  Result<HttpsReply> reply = client.Send(Get("http://" + host + "/healthz"), 1000, {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, host);  // the Host the server saw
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
  CurlClient client({.timeout = std::chrono::minutes(5)}, seams);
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

}  // namespace
}  // namespace signage
