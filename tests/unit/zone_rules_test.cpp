// The carried zone rules: reading POSIX TZ strings, and the offsets they
// give around the changes of zones in both hemispheres, with negative
// daylight saving (Dublin), half-hour offsets and change times outside the
// day (Nuuk's -1 h); checked against the host's zoneinfo when written.
#include "signage/model/zone_rules.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "signage/model/tzdb.h"

namespace signage {
namespace {

#include "signage/model/tz_rules.inc"

TEST(ZoneRulesTest, OffsetsAroundTheChanges) {
  struct Case {
    std::string_view zone;
    int64_t unix_seconds;
    int32_t offset;
  };
  const Case kCases[] = {
      {"America/Chicago", 1741507199, -21600},  // 2025-03-09 07:59:59Z, the last second of CST
      {"America/Chicago", 1741507200, -18000},
      {"America/Chicago", 1762066799, -18000},  // 2025-11-02 06:59:59Z
      {"America/Chicago", 1762066800, -21600},
      {"America/Chicago", 2224756800, -18000},  // 2040-07-01, past the zone files' table
      {"Europe/Dublin", 1736942400, 0},         // winter is Dublin's "daylight" time
      {"Europe/Dublin", 1751371200, 3600},
      {"Europe/Dublin", 1761440399, 3600},
      {"Europe/Dublin", 1761440400, 0},
      {"Australia/Lord_Howe", 1735689600, 39600},  // southern summer, half-hour change
      {"Australia/Lord_Howe", 1743865199, 39600},
      {"Australia/Lord_Howe", 1743865200, 37800},
      {"Australia/Lord_Howe", 1751328000, 37800},
      {"America/Nuuk", 1743296399, -7200},  // changes at -1:00 local time
      {"America/Nuuk", 1743296400, -3600},
      {"Pacific/Chatham", 1758981599, 45900},
      {"Pacific/Chatham", 1758981600, 49500},
      {"Asia/Tehran", 1748736000, 12600},
      {"America/Sao_Paulo", 1735689600, -10800},
      {"Etc/UTC", 1735689600, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.zone << " at " << c.unix_seconds);
    const std::optional<ZoneRule> rule = ZoneRuleOf(c.zone);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->OffsetAt(c.unix_seconds), c.offset);
  }
}

TEST(ZoneRulesTest, ReadsPosixTzStrings) {
  struct Case {
    std::string_view text;
    bool ok;
    int32_t std_offset = 0;
    int32_t dst_offset = 0;
  };
  const Case kCases[] = {
      {"UTC0", true, 0, 0},
      {"CST6CDT,M3.2.0,M11.1.0", true, -21600, -18000},
      {"<+0330>-3:30", true, 12600, 0},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true, 37800, 39600},
      {"EST5EDT,0/0,J365/25", true, -18000, -14400},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},
      {"AAA3BBB", true, -10800, -7200},  // no changes: the United States' dates
      {"", false},
      {"C6", false},     // a name needs three letters
      {"CST", false},    // and an offset
      {"CST25", false},  // of at most 24 hours
      {"CST6CDT,M13.1.0,M11.1.0", false},
      {"CST6CDT,M3.6.0,M11.1.0", false},
      {"CST6CDT,M3.2.7,M11.1.0", false},
      {"CST6CDT,M3.2.0", false},
      {"CST6CDT,M3.2.0,M11.1.0/168", false},
      {"CST6CDT,J0,J365", false},  // Julian days count from 1
      {"<+03", false},
      {"CST6CDT,M3.2.0,M11.1.0x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
    Result<ZoneRule> r = ParsePosixTz(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(r->std_offset, c.std_offset);
    if (r->has_dst) {
      EXPECT_EQ(r->dst_offset, c.dst_offset);
    }
  }
}

TEST(ZoneRulesTest, EveryCarriedNameHasARuleThatReads) {
  for (const auto& [name, text] : kTzRules) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsZoneName(name));
    EXPECT_TRUE(ParsePosixTz(text).has_value()) << text;
  }
  for (std::string_view name : {"", "Local", "america/chicago", "Mars/Olympus"}) {
    EXPECT_FALSE(ZoneRuleOf(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace signage
