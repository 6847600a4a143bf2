#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "signage/http/address.h"
#include "signage/http/headers.h"
#include "signage/http/request.h"
#include "signage/http/wire.h"

namespace signage::http {
namespace {

TEST(HeadersTest, LooksUpWithoutCaseAndKeepsRepeatedFields) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("Content-Type", "text/plain");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");  // the first line
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_FALSE(h.Has("Origin"));
  EXPECT_EQ(h.Get("Origin"), "");

  h.Set("SET-COOKIE", "c=3");  // replaces both, in the place of the first
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (Headers::Field{"SET-COOKIE", "c=3"}));
  EXPECT_EQ(h.fields()[1].first, "Content-Type");

  h.Set("X-Frame-Options", "SAMEORIGIN");  // a new name is appended
  EXPECT_EQ(h.fields().back(), (Headers::Field{"X-Frame-Options", "SAMEORIGIN"}));

  h.Remove("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.fields().size(), 2u);
}

TEST(ParseTargetTest, SplitsPathQueryAndHost) {
  struct Case {
    const char* target;
    std::optional<Target> want;  // nullopt: refused
  };
  const Case kCases[] = {
      {"/", Target{"/", "/", "", ""}},
      {"/display.html?preview=1", Target{"/display.html", "/display.html", "preview=1", ""}},
      {"/a?b?c", Target{"/a", "/a", "b?c", ""}},
      {"/?", Target{"/", "/", "", ""}},
      {"/a%20b/c%2Fd", Target{"/a b/c/d", "/a%20b/c%2Fd", "", ""}},
      {"/a+b", Target{"/a+b", "/a+b", "", ""}},
      {"http://127.0.0.1:8765/api/screen",
       Target{"/api/screen", "/api/screen", "", "127.0.0.1:8765"}},
      {"HTTP://Example.test", Target{"/", "/", "", "Example.test"}},
      {"http://user@host:1/x?y", Target{"/x", "/x", "y", "host:1"}},
      {"http://host?q", Target{"/", "/", "q", "host"}},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"example.test:443", std::nullopt},
      {"ftp://host/x", std::nullopt},
      {"http:///x", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\tb", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "target=\"" << c.target << "\"");
    Result<Target> got = parseTarget(c.target);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!c.want) {
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(got->path, c.want->path);
    EXPECT_EQ(got->raw_path, c.want->raw_path);
    EXPECT_EQ(got->query, c.want->query);
    EXPECT_EQ(got->host, c.want->host);
  }
}

TEST(ParseRequestTest, FillsTheRequestAsTheListenerDoes) {
  HttpOptions options;
  options.body_limit = 4;
  Result<Request> r = parseRequest(
      "POST /api/a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nContent-Length: 3\r\n\r\nabc"
      "GET /next HTTP/1.1\r\n\r\n",
      options, "10.0.0.7");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/api/a b");
  EXPECT_EQ(r->raw_path, "/api/a%20b");
  EXPECT_EQ(r->query, "x=1");
  EXPECT_EQ(r->host, "127.0.0.1:8765");
  EXPECT_EQ(r->body, "abc");
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(r->remote_address, "10.0.0.7");

  Result<Request> big = parseRequest(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", options, "");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(big->body_truncated);
  EXPECT_EQ(big->body, "12345");

  options.header_limit = 64;
  const std::string kRefused[] = {
      "GET / HTTP/1.1\r\n\r\n",                                  // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",           // two
      "GET nowhere HTTP/1.1\r\nHost: a\r\n\r\n",                 // target form
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(80, 'x') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab",  // cut short
      "GET / HTTP/1.1\r\nHost: a\r\n",                             // headers unfinished
  };
  for (const std::string& bytes : kRefused) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(parseRequest(bytes, options, ""));
  }
}

TEST(SplitHostPortTest, AcceptsHostPortForms) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case kCases[] = {
      {"127.0.0.1:9870", "127.0.0.1", "9870"},
      {"localhost:8765", "localhost", "8765"},
      {"[::1]:8765", "::1", "8765"},
      {":9870", "", "9870"},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"127.0.0.1", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1:80", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "address=\"" << c.address << "\"");
    auto got = splitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.host != nullptr);
    if (!got) continue;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

}  // namespace
}  // namespace signage::http
