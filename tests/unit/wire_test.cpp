/*
 * Feeds raw HTTP bytes to parseRequest and checks the fields it splits out, the cut of an
 * oversized body and the refusal of malformed or incomplete requests. The cases share one options
 * object, so a limit set early still holds later.
 */
#include "signage/http/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace signage::http {
namespace {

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
  // Content-Length 3 ends the body here, though a second request follows in the same bytes.
  EXPECT_EQ(r->body, "abc");
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(r->remote_address, "10.0.0.7");

  Result<Request> big = parseRequest(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", options, "");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(big->body_truncated);
  // One byte past the limit of 4 is kept, so five of the nine sent remain.
  EXPECT_EQ(big->body, "12345");

  // Only the entry with 80 x's exceeds this; the other refused inputs are shorter and fail for
  // their own reasons.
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

}  // namespace
}  // namespace signage::http
