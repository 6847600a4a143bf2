/*
 * Converts between instants, calendar fields and RFC 3339 text without the C library's time
 * functions or a time zone database. Both directions rest on a pair of day-count functions that
 * are inverses of each other. Formatting adds the offset to the instant before splitting it into
 * fields, and parsing subtracts it again after joining them. Divisions that may meet negative
 * values round down, which keeps the time of day and the nanoseconds non-negative before 1970.
 */
#include "signage/base/time.h"

#include <charconv>

namespace signage {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and month lengths
  // follow the 153-days-per-five-months pattern. For 1970-01-01, y becomes 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil. Day 0 gives era 4 and doe 135080, then yoe 369, doy 306, mp 10 and
// so January 1; January and February belong to the next calendar year, which makes it 1970.
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // a 400-year era, which would otherwise yield year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

static_assert(daysFromCivil(1, 1, 1) * 86400 == Time::kZeroSeconds);

// Division rounding toward minus infinity, where the built-in one rounds toward zero: floorDiv(-1,
// 86400) is -1, the day before the epoch. b must not be zero.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at s[pos], advancing pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // On failure pos and out stay as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Consumes c only when it matches, so a caller can try one character and then test for another at
// the same place.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // One nanosecond before the epoch becomes second -1 with 999999999 nanoseconds.
  const int64_t secs = floorDiv(ns, kNanosPerSecond);
  return Time{secs, static_cast<int32_t>(ns - secs * kNanosPerSecond), 0};
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset) {
  // Carries whole seconds out of nanos, which may be negative or a second and more. The carry must
  // be added before the next line overwrites nanos.
  seconds += floorDiv(nanos, kNanosPerSecond);
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  return Time{seconds, nanos, offset};
}

// The division truncates, so both parts of d share its sign; FromUnix then carries or borrows the
// second. Adding 200 ms to 900000000 nanoseconds gives 1100000000, stored as one more second and
// 100000000.
Time Time::Add(std::chrono::nanoseconds d) const {
  // |nanos + d % 1s| stays below 2e9, inside int32_t.
  return FromUnix(seconds + d.count() / kNanosPerSecond,
                  static_cast<int32_t>(nanos + d.count() % kNanosPerSecond), offset);
}

std::chrono::nanoseconds Time::Since(const Time& o) const {
  // The span must fit 64-bit nanoseconds, about 292 years either way; the zero time and a
  // present-day time lie too far apart.
  return std::chrono::nanoseconds((seconds - o.seconds) * kNanosPerSecond + (nanos - o.nanos));
}

namespace {

// Writes v in exactly width decimal digits, zero-padded, at p; returns the
// end. v must fit.
char* putDigits(char* p, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

// The weekday is (days + 4) modulo 7, rounded down so that it stays within 0 to 6: day 0 gives 4
// and day -1 gives 3, a Wednesday.
CivilTime ToCivil(int64_t unix_seconds, int32_t offset) {
  const int64_t local = unix_seconds + offset;
  const int64_t days = floorDiv(local, 86400);
  const auto secs = static_cast<int>(local - days * 86400);
  const Civil c = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4);
  return {c.year,
          static_cast<int>(c.month),
          static_cast<int>(c.day),
          secs / 3600,
          secs / 60 % 60,
          secs % 60,
          weekday};
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// Digit by digit rather than through snprintf: every sync reply and every
// status in the console's state carries times, and this is several times
// faster.
Result<std::string> FormatTime(const Time& t) {
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const auto secs = static_cast<uint32_t>(local - days * 86400);
  const Civil c = civilFromDays(days);
  // Tests the local year, which the offset can push across a boundary, and guarantees that the
  // four-digit field below is wide enough.
  if (c.year < 0 || c.year > 9999) {
    return Error::InvalidArgument("time year outside the range 0 to 9999");
  }
  // "2006-01-02T15:04:05.999999999-07:00", or a longer hour of offset.
  char buf[48];
  char* p = putDigits(buf, static_cast<uint32_t>(c.year), 4);
  *p++ = '-';
  p = putDigits(p, c.month, 2);
  *p++ = '-';
  p = putDigits(p, c.day, 2);
  *p++ = 'T';
  p = putDigits(p, secs / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secs % 60, 2);
  if (t.nanos != 0) {
    *p++ = '.';
    char* frac = p;
    // All nine digits are written first and trailing zeros then dropped: 120000000 becomes ".12".
    // As nanos is not zero here, at least one digit remains.
    p = putDigits(p, static_cast<uint32_t>(t.nanos), 9);
    while (p[-1] == '0' && p > frac) --p;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    const uint32_t abs = static_cast<uint32_t>(t.offset < 0 ? -t.offset : t.offset);
    *p++ = t.offset < 0 ? '-' : '+';
    const uint32_t hours = abs / 3600;  // more than two digits only if built by hand
    p = hours < 100 ? putDigits(p, hours, 2) : std::to_chars(p, buf + sizeof buf, hours).ptr;
    *p++ = ':';
    p = putDigits(p, abs / 60 % 60, 2);
  }
  return std::string(buf, p);
}

Result<Time> ParseTime(std::string_view s) {
  const auto fail = [&] {
    // Quotes at most 64 bytes, which bounds the message however long the input is.
    return Error::InvalidArgument("cannot parse \"" + std::string(s.substr(0, 64)) +
                                  "\" as an RFC 3339 time");
  };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return fail();
  }
  // The month is checked first because daysInMonth uses it as an array index. Second 60 is
  // refused, so leap seconds cannot be read.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Refusing a tenth digit also keeps nanos within int32_t.
      if (n == 9) return fail();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return fail();
    // Scales the digits read to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (expect(s, pos, 'Z')) {
    // UTC
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return fail();
    }
    // The sign covers hours and minutes together, so "-00:30" is -1800. "-00:00" gives 0 and is
    // written back as Z.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  const int64_t local =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset comes off: 01:00:00+01:00 on 1970-01-01 is 3600 -
  // 3600, second 0.
  return Time{local - offset, nanos, offset};
}

Time SystemClock::Now() const { return Time::FromSystem(std::chrono::system_clock::now()); }

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

std::chrono::steady_clock::time_point SystemMonotonicClock::SteadyNow() const {
  return std::chrono::steady_clock::now();
}

const SystemMonotonicClock& SystemMonotonicClock::Instance() {
  static const SystemMonotonicClock clock;
  return clock;
}

}  // namespace signage
