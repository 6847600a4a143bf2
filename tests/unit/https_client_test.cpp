// The platform's client (newHttpsClient: CurlClient; WinHttpClient in the
// Windows build) against loopback servers that the tests run: what it sends,
// the reply it returns, the body cap, redirects handed back unfollowed, a
// stop before the call, and concurrent calls. The time limit and the stop in
// flight are in https_client_stop_test, libcurl's own behaviour in
// curl_client_posix_test.
#include "signage/net/https_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_server.h"

namespace signage {
namespace {

// Leaves the method at its default, which GetSendsNoBodyAndErrorStatusesAreReplies shows to be
// GET.
HttpsRequest Get(std::string url) {
  HttpsRequest r;
  r.url = std::move(url);
  return r;
}

// What the server saw of the last request.
struct Seen {
  // Guards count and last, which the server's handler writes while the test body may read them. It
  // is not recursive: a test that holds it to read last must not call Count().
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
  // A fixture member, so it outlives the server that each test makes as a local and whose handler
  // refers to it.
  Seen seen;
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

  // The cap of 1048576 bytes is far above the 5017 of the reply, so nothing may be cut.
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
  // Get returns an empty string for an absent field, so this checks that no Expect header was
  // sent.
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
  // A 503 is still a completed exchange: the Result holds a reply, and the caller has to look at
  // its status.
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
  // The edges of the cap: a body of exactly the cap (10 and 10, or 0 and 0) is whole, and one byte
  // more is cut and marked. A cap of 0 with a body of 1 gives an empty body that is marked as
  // truncated. The 3 << 20 case sends 3145728 bytes against a cap of 1000.
  const Case kCases[] = {{0, 0}, {10, 10}, {11, 10}, {1, 0}, {3 << 20, 1000}, {70000, 65536}};
  std::string body;
  // Declared before the server, as body is, so that both outlive the handler that refers to them.
  std::mutex mu;
  test::LoopbackServer server([&](const http::Request&) {
    std::lock_guard lock(mu);
    return http::textResponse(200, body);
  });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", cap " << c.cap);
    std::string want(c.size, 'x');
    // The running alphabet shows which part of the body came back: with 11 bytes and a cap of 10
    // it must be "abcdefghij". A body of one repeated letter would let a wrong slice pass.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + i % 26);
    {
      // The lock must be released before Send. The handler takes the same mutex to build its
      // reply, so holding it across the call would leave each side waiting for the other.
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
    // The location is relative, so a followed redirect would reach this same server and raise the
    // count by two instead of one.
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

TEST_F(HttpsClientTest, StopBeforeTheCallSendsNothing) {
  test::LoopbackServer server([&](const http::Request& r) {
    seen.Record(r);
    return http::textResponse(200, "");
  });
  std::stop_source stop;
  // Requested before Send, so the token is already stopped when the call begins; the count of 0
  // below shows that no request reached the server.
  stop.request_stop();
  Result<HttpsReply> reply = newHttpsClient()->Send(Get(server.url("/")), 1000, stop.get_token());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(seen.Count(), 0);
}

TEST_F(HttpsClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  // Echoes the target, so a reply handed to the wrong caller shows up as a wrong body.
  test::LoopbackServer server(
      [&](const http::Request& r) { return http::textResponse(200, r.target); });
  const std::unique_ptr<HttpsClient> client = newHttpsClient();
  constexpr int kThreads = 4;
  // Sized before the threads start, so each one writes only its own slot and the vector never
  // reallocates under them. A slot stays empty until its call returns.
  std::vector<std::optional<Result<HttpsReply>>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back(
        [&, i] { replies[i] = client->Send(Get(server.url("/n" + std::to_string(i))), 100, {}); });
  }
  // All threads are joined before the slots are read, which is why replies needs no lock.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // The first half asks whether the thread stored a result, the second whether that result is a
    // reply and not an error.
    ASSERT_TRUE(replies[i].has_value() && *replies[i]);
    EXPECT_EQ((*replies[i])->body, "/n" + std::to_string(i));
  }
}

}  // namespace
}  // namespace signage
