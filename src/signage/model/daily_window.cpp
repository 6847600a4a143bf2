/*
 * Turns clock texts into minutes of the day and tests a minute against a half-open window that may
 * run past midnight.
 */
#include "signage/model/daily_window.h"

namespace signage {

std::optional<int> parseClock(std::string_view s) {
  const auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  // The size test comes first because digit indexes s unchecked.
  if (s.size() != 5 || !digit(0) || !digit(1) || s[2] != ':' || !digit(3) || !digit(4)) {
    return std::nullopt;
  }
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::optional<DailyWindow> parseDailyWindow(std::string_view start, std::string_view end) {
  const std::optional<int> s = parseClock(start);
  const std::optional<int> e = parseClock(end);
  if (!s || !e || *s == *e) return std::nullopt;
  return DailyWindow{*s, *e};
}

bool inDailyWindow(const DailyWindow& w, int minute) {
  if (w.start < w.end) return minute >= w.start && minute < w.end;
  // Across midnight either side will do: 22:00-05:00 is 1320 to 300, so 1380 and 120 are inside,
  // 300 is not.
  return minute >= w.start || minute < w.end;
}

int localMinuteOfDay(const Time& now, const ZoneRule& rule) {
  const CivilTime c = ToCivil(now.seconds, rule.OffsetAt(now.seconds));
  return c.hour * 60 + c.minute;
}

}  // namespace signage
