#include "signage/url.h"

#include <gtest/gtest.h>

namespace signage {
namespace {

TEST(ParseUrlTest, SplitsAbsoluteUrls) {
  struct Case {
    std::string_view text;
    std::string scheme, host, hostname, port, path;
    bool userinfo, query, fragment;
  };
  const Case kCases[] = {
      {"https://example.com", "https", "example.com", "example.com", "", "", false, false, false},
      {"HTTPS://Example.com:8443/", "https", "Example.com:8443", "Example.com", "8443", "/",
       false, false, false},
      {"http://[::1]:9870/x/y", "http", "[::1]:9870", "::1", "9870", "/x/y", false, false, false},
      {"http://[::1]", "http", "[::1]", "::1", "", "", false, false, false},
      {"https://user:pw@host/", "https", "host", "host", "", "/", true, false, false},
      {"https://host/?", "https", "host", "host", "", "/", false, true, false},
      {"https://host#top", "https", "host", "host", "", "", false, false, true},
      {"https:///path", "https", "", "", "", "/path", false, false, false},
      {"mailto:someone", "mailto", "", "", "", "someone", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Url> u = ParseUrl(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_userinfo, c.userinfo);
    EXPECT_EQ(u->has_query, c.query);
    EXPECT_EQ(u->has_fragment, c.fragment);
  }
  for (std::string_view bad : {"", "example.com", "://x", "1http://x", "https://host:80a",
                               "https://[::1", "https://::1:80", "https://ho st", "https://a\tb",
                               "https://[127.0.0.1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad).has_value());
  }
}

}  // namespace
}  // namespace signage
