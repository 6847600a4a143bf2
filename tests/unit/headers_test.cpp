/*
 * Takes one header list through adding, lookup, replacement and removal. Each step works on what
 * the earlier ones left, so their order matters.
 */
#include "signage/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
  // An absent field reads as empty, so only Has can tell it from one that is present with an empty
  // value.
  EXPECT_EQ(h.Get("Origin"), "");

  h.Set("SET-COOKIE", "c=3");  // replaces both, in the place of the first
  ASSERT_EQ(h.fields().size(), 2u);
  // The stored name takes the spelling given to Set, not that of the line it replaced.
  EXPECT_EQ(h.fields()[0], (Headers::Field{"SET-COOKIE", "c=3"}));
  EXPECT_EQ(h.fields()[1].first, "Content-Type");

  h.Set("X-Frame-Options", "SAMEORIGIN");  // a new name is appended
  EXPECT_EQ(h.fields().back(), (Headers::Field{"X-Frame-Options", "SAMEORIGIN"}));

  h.Remove("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.fields().size(), 2u);
}

}  // namespace
}  // namespace signage::http
