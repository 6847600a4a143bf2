/*
 * Checks that the zone table reports a five-character release and that zone names match exactly,
 * aliases included.
 */
#include "signage/model/tzdb.h"

#include <gtest/gtest.h>

#include <string_view>

namespace signage {
namespace {

TEST(TzdbTest, CarriesAReleaseWithCommonNamesExactly) {
  EXPECT_EQ(TzdbRelease().size(), 5u);  // e.g. "2025b"
  for (std::string_view name : {"America/Chicago", "Europe/Kyiv", "Asia/Kolkata", "UTC", "Etc/UTC",
                                "US/Central", "Africa/Abidjan", "Zulu"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsZoneName(name));
  }
  // Case, stray slashes and a trailing space all count, and "America" is just the leading part of
  // real names.
  for (std::string_view name :
       {"", "Local", "america/chicago", "AMERICA/CHICAGO", "America/Chicago/", "/America/Chicago",
        "America", "utc", "EST5EDT "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsZoneName(name));
  }
}

}  // namespace
}  // namespace signage
