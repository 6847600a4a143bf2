/*
 * Runs tables of strings through queryValue and parseTarget and compares what comes back, or that
 * nothing does. The two tests share no state, and each row is traced by its input, so a failure
 * names the row.
 */
#include "signage/http/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace signage::http {
namespace {

TEST(QueryValueTest, FirstPairOfTheNameDecoded) {
  struct Case {
    const char* query;
    const char* name;
    // An empty string and nullopt differ here: "history" and "history=" are present with no value,
    // while a missing name or a malformed escape such as "a=%zz" gives nullopt.
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"history=0", "history", "0"},
      {"stream=ab%2Fc&after=7", "stream", "ab/c"},
      {"stream=ab&after=7", "after", "7"},
      {"a=1&a=2", "a", "1"},
      {"history", "history", ""},
      {"history=", "history", ""},
      {"History=0", "history", std::nullopt},
      {"histories=0", "history", std::nullopt},
      {"", "history", std::nullopt},
      {"a=%zz", "a", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "query=\"" << c.query << "\" name=" << c.name);
    EXPECT_EQ(queryValue(c.query, c.name), c.want);
  }
}

TEST(ParseTargetTest, SplitsPathQueryAndHost) {
  struct Case {
    const char* target;
    std::optional<Target> want;  // nullopt: refused
  };
  // path is decoded and raw_path keeps its escapes: "/a%20b/c%2Fd" gives "/a b/c/d", where the
  // escaped slash can no longer be told from a real one. An absolute target without a path gets
  // "/", and host drops the "user@" part.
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
    // Must be an ASSERT: the lines below read got's error or its value, and a row that disagrees
    // here has not got the one they need.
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

}  // namespace
}  // namespace signage::http
