/*
 * Turns a POSIX TZ text such as "CST6CDT,M3.2.0,M11.1.0" into a ZoneRule and works out from it the
 * UTC offset at a given Unix time. ZoneRuleOf finds a zone's text in the compiled-in table and
 * hands it to ParsePosixTz, which reads it once from left to right with a TzReader. OffsetAt then
 * computes the year's two change instants afresh on each call that needs them. The text counts
 * offsets west of UTC as positive, while ZoneRule counts them east.
 */
#include "signage/model/zone_rules.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "signage/base/time.h"

namespace signage {
namespace {

#include "signage/model/tz_rules.inc"

// ZoneRuleOf's binary search depends on this order; comparing with >= makes equal neighbours fail
// the build too.
static_assert(std::adjacent_find(std::begin(kTzRules), std::end(kTzRules),
                                 [](const auto& a, const auto& b) { return a.first >= b.first; }) ==
                  std::end(kTzRules),
              "tz_rules.inc must be sorted by name without duplicates");

constexpr int64_t kDay = 86400;

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; the parser admits no other month.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of the change's day in year y.
int64_t changeDay(const ZoneChange& c, int64_t y) {
  const int64_t jan1 = DaysFromCivil(y, 1, 1);
  switch (c.kind) {
    case ZoneChange::Kind::kJulian1:
      // This form never counts February 29, so day 60 is March 1 in every year; in a leap year,
      // days from 60 on need one more.
      return jan1 + c.day - 1 + (isLeap(y) && c.day >= 60 ? 1 : 0);
    case ZoneChange::Kind::kJulian0:
      // Counts from 0 and includes February 29, so day 59 is March 1 in a common year and February
      // 29 in a leap year.
      return jan1 + c.day;
    case ZoneChange::Kind::kMonthWeekDay:
      break;
  }
  const int64_t first = DaysFromCivil(y, c.month, 1);
  const int first_weekday = ToCivil(first * kDay).weekday;
  // The first matching weekday, then whole weeks on; the + 7 keeps the remainder from going
  // negative. M3.2.0 in 2025: March 1 is a Saturday (6), so 1 + 1 + 7 gives March 9. Week 5 means
  // the last one: M10.5.0 in 2025 gives 1 + 4 + 28 = 33, which the loop brings back to October 26.
  int day = 1 + (c.weekday - first_weekday + 7) % 7 + (c.week - 1) * 7;
  while (day > daysInMonth(y, c.month)) day -= 7;
  return first + day - 1;
}

// A small reader over the TZ text.
class TzReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit TzReader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool digitNext() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // A zone abbreviation: three or more letters, or <...> of letters, digits, + and -.
  bool name() {
    if (take('<')) {
      const std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '>') {
        const char c = s_[i_];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-';
        if (!ok) return false;
        ++i_;
      }
      // The three characters are counted without the brackets; a missing ">" fails at take.
      return i_ - start >= 3 && take('>');
    }
    const std::size_t start = i_;
    while (i_ < s_.size() &&
           ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) {
      ++i_;
    }
    return i_ - start >= 3;
  }

  // An unsigned decimal number within [lo, hi].
  bool number(int lo, int hi, int& out) {
    if (!digitNext()) return false;
    int64_t v = 0;
    while (digitNext()) {
      v = v * 10 + (s_[i_++] - '0');
      // Tested after each digit, so a long run of digits is refused before v can overflow. A
      // failed read may already have moved the position, so callers give up rather than try
      // another form.
      if (v > hi) return false;
    }
    if (v < lo) return false;
    out = static_cast<int>(v);
    return true;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to max_hours.
  bool duration(int max_hours, int32_t& out) {
    int sign = 1;
    if (take('-'))
      sign = -1;
    else
      take('+');
    int h = 0, m = 0, sec = 0;
    if (!number(0, max_hours, h)) return false;
    if (take(':')) {
      if (!number(0, 59, m)) return false;
      if (take(':') && !number(0, 59, sec)) return false;
    }
    // The sign covers the whole value: "-3:30" gives -(10800 + 1800) = -12600.
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool change(ZoneChange& c) {
    if (take('J')) {
      c.kind = ZoneChange::Kind::kJulian1;
      if (!number(1, 365, c.day)) return false;
    } else if (take('M')) {
      c.kind = ZoneChange::Kind::kMonthWeekDay;
      if (!number(1, 12, c.month) || !take('.') || !number(1, 5, c.week) || !take('.') ||
          !number(0, 6, c.weekday)) {
        return false;
      }
    } else {
      c.kind = ZoneChange::Kind::kJulian0;
      if (!number(0, 365, c.day)) return false;
    }
    // A change without "/time" happens at 02:00 local time. An explicit time may be negative or
    // run past 24 hours, moving the change to another day.
    c.seconds = 7200;
    if (take('/')) return duration(167, c.seconds);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

int32_t ZoneRule::OffsetAt(int64_t unix_seconds) const {
  if (!has_dst) return std_offset;
  // The year as standard local time reads it; both changes are reckoned in it.
  const int64_t y = ToCivil(unix_seconds, std_offset).year;
  // Each change is written in the local time in force just before it, so the start is converted
  // with the standard offset and the end with the daylight one. For the Chicago rule in 2025 that
  // is March 9 at 08:00 UTC and November 2 at 07:00 UTC.
  const int64_t start = changeDay(dst_start, y) * kDay + dst_start.seconds - std_offset;
  const int64_t end = changeDay(dst_end, y) * kDay + dst_end.seconds - dst_offset;
  // When the start falls later in the year than the end, as in the southern hemisphere, daylight
  // time is everything outside [end, start). The start instant already has daylight time, and the
  // end instant no longer does.
  const bool in_dst = start < end ? (unix_seconds >= start && unix_seconds < end)
                                  : !(unix_seconds >= end && unix_seconds < start);
  return in_dst ? dst_offset : std_offset;
}

Result<ZoneRule> ParsePosixTz(std::string_view text) {
  const auto bad = [&] {
    return Error::InvalidArgument("invalid TZ rule \"" + std::string(text) + "\"");
  };
  TzReader r(text);
  ZoneRule rule;
  int32_t std_west = 0;
  if (!r.name() || !r.duration(24, std_west)) return bad();
  // "CST6" reads as 21600 seconds west and is stored as -21600.
  rule.std_offset = -std_west;
  if (r.done()) return rule;
  if (!r.name()) return bad();
  rule.has_dst = true;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset, as
  // checked next.
  rule.dst_offset = rule.std_offset + 3600;
  if (!r.peek(',') && !r.done()) {
    int32_t dst_west = 0;
    if (!r.duration(24, dst_west)) return bad();
    rule.dst_offset = -dst_west;
  }
  // A daylight name without change dates, as in "CST6CDT", gets the second week of March and the
  // first week of November.
  if (r.done()) {
    rule.dst_start = {.kind = ZoneChange::Kind::kMonthWeekDay, .month = 3, .week = 2};
    rule.dst_end = {.kind = ZoneChange::Kind::kMonthWeekDay, .month = 11, .week = 1};
    return rule;
  }
  // Both changes are required once a comma follows, and done() refuses trailing text.
  if (!r.take(',') || !r.change(rule.dst_start) || !r.take(',') || !r.change(rule.dst_end) ||
      !r.done()) {
    return bad();
  }
  return rule;
}

std::optional<ZoneRule> ZoneRuleOf(std::string_view zone_name) {
  const auto it =
      std::lower_bound(std::begin(kTzRules), std::end(kTzRules), zone_name,
                       [](const auto& entry, std::string_view n) { return entry.first < n; });
  // lower_bound gives the first entry not below the name, which may be a different zone, hence the
  // equality test.
  if (it == std::end(kTzRules) || it->first != zone_name) return std::nullopt;
  Result<ZoneRule> rule = ParsePosixTz(it->second);
  if (!rule) return std::nullopt;
  return *rule;
}

}  // namespace signage
