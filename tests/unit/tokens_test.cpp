/*
 * Checks the token generator, the token hash and the equality check. A token of n bytes is 2n
 * lower-case hex digits, and its hash is SHA-256 written as 64 hex digits.
 */
#include "signage/platform/tokens.h"

#include <gtest/gtest.h>

#include "signage/base/text.h"

namespace signage {
namespace {

bool isLowerHex(std::string_view s) {
  // An empty string passes too, so the caller checks the length separately.
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(TokenTest, IsLowerHexOfTwiceTheLengthAndFresh) {
  for (std::size_t n : {6u, 8u, 12u, 16u, 24u, 32u}) {
    SCOPED_TRACE(n);
    const std::string a = token(n), b = token(n);
    EXPECT_EQ(a.size(), 2 * n);
    EXPECT_TRUE(isLowerHex(a)) << a;
    EXPECT_NE(a, b);
  }
  const std::string code = ToUpper(token(6));
  EXPECT_EQ(code.size(), 12u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
}

TEST(HashTokenTest, KnownDigestsAndCaseSensitivity) {
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The hash does not fold case, so a code put through ToUpper has to be hashed in that same form
  // to match.
  EXPECT_NE(hashToken("ABCDEF012345"), hashToken("abcdef012345"));
  EXPECT_EQ(hashToken("ABCDEF012345").size(), 64u);
}

TEST(EqualTest, ComparesLengthAndEveryByte) {
  struct Case { std::string_view a, b; bool want; };
  // The explicit length 3 keeps the NUL inside the view; a comparison that stopped at NUL would
  // call it equal to "a".
  const Case kCases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "abcd", false}, {"abcd", "abc", false}, {std::string_view("a\0b", 3), "a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(equal(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace signage
