/*
 * Stamps messages with UTC time and passes each finished line to a replaceable sink. Logging and
 * replacing the sink or clock share one mutex, so once a setter returns, this logger no longer
 * uses the previous sink or clock. The free function goes through a single process-wide instance.
 */
#include "signage/base/log.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <utility>

namespace signage {

std::string FormatLogLine(const Time& now, std::string_view message) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{now.seconds}};
  // Flooring instead of truncating keeps the time of day non-negative before 1970: second -1
  // becomes 1969/12/31 23:59:59.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{instant - day};
  char stamp[64];
  const int n = std::snprintf(
      stamp, sizeof stamp, "%04d/%02u/%02u %02d:%02d:%02d ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  std::string line(stamp, static_cast<std::size_t>(n));
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

Logger::Logger() : clock_(&SystemClock::Instance()) { SetSink(&std::cerr); }

void Logger::Log(std::string_view message) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock, so lines reach the sink in the order their times were taken.
  const std::string line = FormatLogLine(clock_->Now(), message);
  if (sink_) sink_(line);
}

void Logger::Pass(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!sink_) return;
  if (!line.empty() && line.back() == '\n') {
    sink_(line);
  } else {
    sink_(std::string(line) + '\n');
  }
}

void Logger::SetSink(std::ostream* out) {
  // No lock is taken here: the overload called locks mu_, which is not recursive.
  SetSink([out](std::string_view line) {
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
  });
}

void Logger::SetSink(LogSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetClock(const Clock* clock) {
  std::lock_guard lock(mu_);
  clock_ = clock;
}

Logger& ProcessLogger() {
  static Logger logger;
  return logger;
}

void Log(std::string_view message) { ProcessLogger().Log(message); }

}  // namespace signage
