/*
 * Exercises the conversion between Time and RFC 3339 text in both directions, then the ordering
 * and arithmetic on Time. Formatted text is parsed back and must give an equal value, so the two
 * functions are held to each other. A Time carries an offset beside its instant: Compare looks at
 * the instant, while equality also looks at the offset.
 */
#include "signage/base/time.h"

#include <gtest/gtest.h>

namespace signage {
namespace {

TEST(TimeTest, FormatsRfc3339WithTrimmedFractionAndOffset) {
  struct Case { Time t; std::string_view want; };
  // 1710407107 is 09:05:07 in UTC; with an offset of -5 * 3600 the same instant is written as
  // 04:05:07-05:00. Trailing zeros of the fraction are dropped but leading ones stay, so 1234567
  // ns gives .001234567.
  const Case kCases[] = {
      {Time::Zero(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1710407107, 120000000), "2024-03-14T09:05:07.12Z"},
      {Time::FromUnix(1710407107, 1234567), "2024-03-14T09:05:07.001234567Z"},
      {Time::FromUnix(1710407107, 123456700), "2024-03-14T09:05:07.1234567Z"},
      {Time::FromUnix(1710407107, 0, -5 * 3600), "2024-03-14T04:05:07-05:00"},
      {Time::FromUnix(1710407107, 0, 5 * 3600 + 30 * 60), "2024-03-14T14:35:07+05:30"},
      {Time::FromUnix(-62167219200), "0000-01-01T00:00:00Z"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = FormatTime(c.t);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    Result<Time> back = ParseTime(*got);
    ASSERT_TRUE(back.has_value());
    // Equality includes the offset, so this fails if parsing turns the value into UTC.
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeTest, RefusesYearsOutsideZeroTo9999) {
  EXPECT_FALSE(FormatTime(Time::FromUnix(253402300800)).has_value());  // 10000-01-01
  EXPECT_FALSE(FormatTime(Time::FromUnix(-62167219201)).has_value());  // year -1
  // The local year decides: 9999-12-31T23:00Z shown at +01:00 is year 10000.
  EXPECT_FALSE(FormatTime(Time::FromUnix(253402297200, 0, 3600)).has_value());
}

TEST(TimeTest, ParseAcceptsOnlyRfc3339) {
  // Each entry breaks one rule: 2023 has no 29 February, second 60 is refused, and ten fraction
  // digits are one too many.
  const std::string_view kBad[] = {
      "", "2024-03-14", "2024-03-14T09:05:07", "2024-03-14 09:05:07Z", "2024-03-14t09:05:07Z",
      "2024-03-14T09:05:07z", "2024-3-14T09:05:07Z", "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z", "2024-03-14T24:00:00Z", "2024-03-14T09:60:00Z",
      "2024-03-14T09:05:60Z", "2024-03-14T09:05:07.Z", "2024-03-14T09:05:07.1234567891Z",
      "2024-03-14T09:05:07+0500", "2024-03-14T09:05:07+24:00", "2024-03-14T09:05:07Z ",
      "+2024-03-14T09:05:07Z", "2024-03-14T09:05:07,5Z",
  };
  for (std::string_view s : kBad) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ParseTime(s).has_value());
  }
  Result<Time> leap = ParseTime("2024-02-29T23:59:59.5-06:00");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->offset, -6 * 3600);
  EXPECT_EQ(leap->nanos, 500000000);
  // 23:59:59.5 at -06:00 is 05:59:59.5 UTC on the next day, 1 March.
  EXPECT_EQ(leap->Utc(), Time::FromUnix(1709272799, 500000000));
}

TEST(TimeTest, OrdersByInstantAndAdds) {
  const Time a = *ParseTime("2024-03-14T10:00:00+01:00");
  const Time b = *ParseTime("2024-03-14T09:00:00Z");
  EXPECT_EQ(a.Compare(b), std::strong_ordering::equal);
  EXPECT_NE(a, b);  // same instant, different offsets
  // A negative step from a whole second must borrow: nanoseconds go from 0 to 999999999 and the
  // second drops by one.
  const Time c = b.Add(std::chrono::nanoseconds(-1));
  EXPECT_TRUE(c.Before(b));
  EXPECT_EQ(*FormatTime(c), "2024-03-14T08:59:59.999999999Z");
  EXPECT_EQ(b.Add(std::chrono::minutes(15)).Since(b), std::chrono::minutes(15));
  EXPECT_TRUE(Time::Zero().IsZero());
  EXPECT_FALSE(b.IsZero());
}

}  // namespace
}  // namespace signage
