// ZoneRule: a time zone's current offset rule, as a POSIX TZ string states it
// ("CST6CDT,M3.2.0,M11.1.0"): a standard offset and, optionally, a
// daylight-saving offset with the two yearly changes between them.
//
// The program carries the rule of every zone name it accepts (tz_rules.inc,
// made by tools/gen-tz-rules.sh from the same tzdata release as tzdb.h), so
// reading a wall clock in a building's zone never depends on the host's zone
// files. Only the rule in force at the carried release is known: the local
// time of an instant before the zone's last rule change, or in a zone whose
// changes follow no yearly rule (Morocco's Ramadan time), may be off by the
// difference. That is enough for what the server uses it for, the quiet
// hours of alerts, which are about now.
//
// Plain value type; every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

// One of the two yearly changes of a daylight-saving rule: a day of the year
// and the local time of day at which the change happens.
struct ZoneChange {
  enum class Kind { kJulian1, kJulian0, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;             // kJulian1: 1-365 (Feb 29 never counted); kJulian0: 0-365
  int month = 0;           // kMonthWeekDay: 1-12
  int week = 0;            // kMonthWeekDay: 1-5, 5 meaning the last
  int weekday = 0;         // kMonthWeekDay: 0 (Sunday) to 6
  int32_t seconds = 7200;  // local time of day; may lie outside 0-24 h
};

struct ZoneRule {
  int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  int32_t dst_offset = 0;  // seconds east of UTC, while daylight-saving time holds
  ZoneChange dst_start;    // in local standard time
  ZoneChange dst_end;      // in local daylight-saving time

  // The offset from UTC, in seconds east, in force at the instant
  // unix_seconds.
  int32_t OffsetAt(int64_t unix_seconds) const;
};

// Reads a POSIX TZ string with the extensions of RFC 8536 (quoted names such
// as "<+0330>", change times from -167 to 167 hours). A zone with a
// daylight-saving name but no changes takes the United States' rule
// (M3.2.0,M11.1.0). Fails with kInvalidArgument naming the text otherwise.
Result<ZoneRule> ParsePosixTz(std::string_view text);

// The carried rule of a zone name that IsZoneName accepts; nullopt for any
// other name (so also for "" and "Local").
std::optional<ZoneRule> ZoneRuleOf(std::string_view zone_name);

}  // namespace signage
