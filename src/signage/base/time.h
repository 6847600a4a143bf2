// Time: an instant with nanosecond precision together with the UTC offset it
// was written in, and its RFC 3339 text form.
//
// The instant spans the years 0 to 9999 and beyond (64-bit seconds), so the
// zero time 0001-01-01T00:00:00Z, which stands for "never", is an ordinary
// value. Two times are equal when instant and offset are both equal; use
// Compare or the Before/After helpers to order instants regardless of offset.
// Plain value type; safe to share between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

struct Time {
  // Seconds of 0001-01-01T00:00:00Z counted from 1970-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // instant: whole seconds since the Unix epoch
  int32_t nanos = 0;               // instant: 0 to 999999999 past `seconds`
  int32_t offset = 0;              // seconds east of UTC that the text form shows

  static Time Zero() { return Time{}; }
  // The instant of `tp` in UTC (offset 0).
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset = 0);

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The same instant shown in UTC.
  Time Utc() const { return Time{seconds, nanos, 0}; }
  // This instant moved by d; the offset stays.
  Time Add(std::chrono::nanoseconds d) const;
  // Orders by instant only.
  std::strong_ordering Compare(const Time& o) const {
    if (seconds != o.seconds) return seconds <=> o.seconds;
    return nanos <=> o.nanos;
  }
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  // Nanoseconds from o to this instant (saturating is not needed for the
  // spans the system uses).
  std::chrono::nanoseconds Since(const Time& o) const;

  friend bool operator==(const Time&, const Time&) = default;
};

// The calendar fields of an instant as a wall clock at `offset` seconds east
// of UTC shows it (proleptic Gregorian; weekday 0 is Sunday).
struct CivilTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, weekday = 4;
};
CivilTime ToCivil(int64_t unix_seconds, int32_t offset = 0);

// Days from 1970-01-01 to the date (proleptic Gregorian; negative before).
int64_t DaysFromCivil(int64_t year, int month, int day);

// Writes t as RFC 3339: YYYY-MM-DDTHH:MM:SS, a fraction of up to nine digits
// without trailing zeros (none when zero), then Z or ±HH:MM. Fails with
// kInvalidArgument when the local year lies outside 0 to 9999.
Result<std::string> FormatTime(const Time& t);

// Reads RFC 3339 text: YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9
// digits, then Z or ±HH:MM. Upper-case T and Z only. Fails with
// kInvalidArgument, naming the text, on anything else or on an out-of-range
// field (month 13, February 30, hour 24, offset hour 24).
Result<Time> ParseTime(std::string_view text);

// The source of the current time. Injected wherever time matters so that tests
// can move it; implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;  // UTC
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
  static const SystemClock& Instance();
};

// A clock that only moves forward, at the pace of real time, for spans that
// live in memory only: a step of the wall clock does not move it.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// std::chrono::steady_clock.
class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point SteadyNow() const override;
  static const SystemMonotonicClock& Instance();
};

}  // namespace signage
