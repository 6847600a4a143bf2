#include "signage/server/owner_name.h"

#include <gtest/gtest.h>

#include <string>

namespace signage {
namespace {

// A sign-in waiting for its hash keeps no more of the name than an owner's
// name can be, however long the name it was sent; a longer name, even one
// that starts with the owner's, never matches.
TEST(ClaimedNameTest, KeepsAtMostTheLongestNameAndMatchesOnlyTheWholeName) {
  const std::string longest(kMaxUsernameBytes, 'o');
  struct Case {
    std::string sent, owner;
    bool matches;
  };
  const Case kCases[] = {
      {"owner", "owner", true},
      {"owner ", "owner", false},
      {"Owner", "owner", false},
      {"own", "owner", false},
      {"", "owner", false},
      {longest, longest, true},
      {longest + "o", longest, false},
      {longest + std::string(1 << 20, 'x'), longest, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sent.substr(0, 12) + "... (" + std::to_string(c.sent.size()) + " bytes)");
    const ClaimedName name(c.sent);
    EXPECT_EQ(name.Matches(c.owner), c.matches);
    EXPECT_EQ(name.kept(), c.sent.substr(0, kMaxUsernameBytes));
    EXPECT_LE(name.kept().capacity(), kMaxUsernameBytes);
  }
}

}  // namespace
}  // namespace signage
