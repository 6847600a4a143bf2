/*
 * Checks which texts ParseUrl accepts and how it splits them. One table compares each part of the
 * result, while the lists of good and bad texts check only whether parsing succeeds. Bad input
 * comes back as a failed Result.
 */
#include "signage/net/url.h"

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
  // A scheme must be there and start with a letter, a port holds digits only, and an IPv6 address
  // needs its brackets, which may not hold a plain IPv4 address.
  for (std::string_view bad : {"", "example.com", "://x", "1http://x", "https://host:80a",
                               "https://[::1", "https://::1:80", "https://ho st", "https://a\tb",
                               "https://[127.0.0.1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad).has_value());
  }
}

// The host grammar: names of unreserved characters, sub-delims, escapes and
// non-ASCII bytes; IPv6 (with a zone) and future-form literals in brackets.
TEST(ParseUrlTest, HostsFollowTheUrlGrammar) {
  // The literal before "cher" is split because a hex escape takes in all hex digits that follow,
  // and c is one.
  for (std::string_view good : {
           "https://a-b.c_d~e.example.com",
           "https://a!$&'()*+,;=b",
           "https://ex%41mple.com",
           "https://b\xC3\xBC" "cher.example",
           "https://[1:2:3:4:5:6:7:8]",
           "https://[1::]",
           "https://[::]",
           "https://[::ffff:192.0.2.1]:443",
           "https://[1:2:3:4:5:6:192.0.2.1]",
           "https://[fe80::1%25eth0]",
           "https://[fe80::1%25%65th0]",
           "https://[v1.fe80::a+b]",
           "https://[V7f.x]",
       }) {
    SCOPED_TRACE(good);
    Result<Url> u = ParseUrl(good);
    EXPECT_TRUE(u.has_value()) << u.error().message();
  }
  for (std::string_view bad : {
           "https://{x}",         "https://a\\b",           "https://a|b",
           "https://a<b",         "https://a>b",             "https://a^b",
           "https://a`b",         "https://a\"b",            "https://a%",
           "https://a%4",         "https://a%4g",            "https://a%%41",
           "https://[1:2:3:4:5:6:7:8:9]", "https://[1:2:3:4:5:6:7]", "https://[12345::1]",
           "https://[1:::2]",     "https://[1::2::3]",       "https://[1:]",
           "https://[:1]",        "https://[::1.2.3]",       "https://[::256.1.1.1]",
           "https://[::01.1.1.1]", "https://[::1.2.3.4:5]",  "https://[::1%]",
           "https://[::1%eth0]",  "https://[::1%25]",        "https://[::1%25a|b]",
           "https://[v.x]",       "https://[v1.]",           "https://[v1x]",
           "https://[vg.x]",      "https://[::1]x",          "https://[]",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad).has_value());
  }
}

}  // namespace
}  // namespace signage
