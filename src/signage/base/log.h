// The process log: one line per message, stamped with the UTC date and time
// ("2025/03/14 09:05:07 message"), with no level and no source location.
//
// A Logger owns where its lines go (the sink) and where the time comes from
// (the clock). It writes standard error until told otherwise; the service host
// points the process logger at its log file, and tests inject a clock and
// capture the lines. Thread safety: every method may be called from any
// thread. Each line reaches the sink whole, in one call made under the
// logger's mutex, so lines from different threads never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "signage/base/time.h"

namespace signage {

// Receives one finished line, line feed included. Called under the logger's
// mutex: it must not log through the same logger.
using LogSink = std::function<void(std::string_view line)>;

// "YYYY/MM/DD HH:MM:SS " + message, in UTC, followed by a line feed unless the
// message already ends with one. Years outside 0 to 9999 are written with as
// many digits as they need.
std::string FormatLogLine(const Time& now, std::string_view message);

class Logger {
 public:
  // Writes to std::cerr with the system clock.
  Logger();

  // Formats message with the current time and hands the line to the sink.
  void Log(std::string_view message);
  // Hands a line that is already stamped (a child process's) to the sink
  // as it is, adding the line feed when it lacks one.
  void Pass(std::string_view line);

  // Sends lines to *out (not null, not owned; must outlive its use here),
  // flushing after each line.
  void SetSink(std::ostream* out);
  // Sends lines to sink; an empty function discards them.
  void SetSink(LogSink sink);
  // Takes the time from *clock (not null, not owned; must outlive its use).
  void SetClock(const Clock* clock);

 private:
  std::mutex mu_;
  // Protected by mu_.
  LogSink sink_;
  const Clock* clock_;
};

// The process-wide logger that Log writes through.
Logger& ProcessLogger();

// ProcessLogger().Log(message).
void Log(std::string_view message);

}  // namespace signage
