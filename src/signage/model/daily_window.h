// A daily window of local time, such as an update window (02:00-05:00) or an
// alert's quiet hours, read on the wall clock of a zone rule (zone_rules.h).
//
// Values only; every function is stateless and safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "signage/base/time.h"
#include "signage/model/zone_rules.h"

namespace signage {

// Minutes of the day [start, end), across midnight when end is before start;
// never empty.
struct DailyWindow {
  int start = 0;
  int end = 0;
};

// "HH:MM" (00:00 to 23:59, two digits each) as minutes of the day.
std::optional<int> parseClock(std::string_view hhmm);
// The window of two such times; nullopt when either is malformed or they
// are equal.
std::optional<DailyWindow> parseDailyWindow(std::string_view start, std::string_view end);

// Whether minute_of_day (0 to 1439) lies in w.
bool inDailyWindow(const DailyWindow& w, int minute_of_day);

// The minute of the day at now on a wall clock that follows rule.
int localMinuteOfDay(const Time& now, const ZoneRule& rule);

}  // namespace signage
