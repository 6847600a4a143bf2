/*
 * Checks how log lines are stamped and how a logger hands them to its sink. The first test covers
 * the formatting alone, as a pure function of a time and a message. The others run a logger on a
 * clock that stands still, so whole lines can be compared exactly, first while the sink is swapped
 * and then with several threads logging at once.
 */
#include "signage/base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace signage {
namespace {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time now) : now_(now) {}
  Time Now() const override { return now_; }

 private:
  // Const, so the logging threads can read it at the same time without a lock.
  const Time now_;
};

TEST(FormatLogLineTest, StampsUtcAndEndsWithOneLineFeed) {
  struct Case {
    Time now;
    std::string message;
    std::string want;
  };
  // Fractions of a second are dropped, not rounded: 999999999 ns past 09:05:07 still prints
  // 09:05:07. A line feed is added only when the message doesn't end in one, so "two\n\n" keeps
  // both and an empty message gets one.
  const Case kCases[] = {
      {Time::FromUnix(1741943107), "Listening on 127.0.0.1:9870",
       "2025/03/14 09:05:07 Listening on 127.0.0.1:9870\n"},
      {Time::FromUnix(1741943107, 999999999), "x", "2025/03/14 09:05:07 x\n"},
      // The offset only changes how a time is written elsewhere; logs are UTC.
      {Time::FromUnix(1741943107, 0, -5 * 3600), "x", "2025/03/14 09:05:07 x\n"},
      {Time::FromUnix(946684799), "ends\n", "1999/12/31 23:59:59 ends\n"},
      {Time::FromUnix(946684799), "two\n\n", "1999/12/31 23:59:59 two\n\n"},
      {Time::FromUnix(946684799), "", "1999/12/31 23:59:59 \n"},
      {Time::FromUnix(946684799), "a\nb", "1999/12/31 23:59:59 a\nb\n"},
      {Time::Zero(), "never", "0001/01/01 00:00:00 never\n"},
      {Time::FromUnix(-1), "before", "1969/12/31 23:59:59 before\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLogLine(c.now, c.message), c.want);
  }
}

TEST(LoggerTest, SendsStampedLinesToTheSink) {
  const FixedClock clock(Time::FromUnix(1741943107));
  Logger logger;
  logger.SetClock(&clock);
  std::ostringstream out;
  logger.SetSink(&out);
  logger.Log("one");
  logger.Log("two\n");
  EXPECT_EQ(out.str(), "2025/03/14 09:05:07 one\n2025/03/14 09:05:07 two\n");

  std::vector<std::string> lines;
  // The view is copied into a string, so the stored lines don't depend on the logger's buffer.
  logger.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  logger.Log("three");
  EXPECT_EQ(lines, std::vector<std::string>{"2025/03/14 09:05:07 three\n"});
  // A child's line keeps its own stamp and gets the line feed it lacks.
  logger.Pass("2024/01/02 03:04:05 child");
  logger.Pass("2024/01/02 03:04:06 child again\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"2025/03/14 09:05:07 three\n",
                                             "2024/01/02 03:04:05 child\n",
                                             "2024/01/02 03:04:06 child again\n"}));
  EXPECT_EQ(out.str(), "2025/03/14 09:05:07 one\n2025/03/14 09:05:07 two\n");  // old sink

  // An empty sink drops lines from both Log and Pass, so the count stays at 3.
  logger.SetSink(LogSink{});
  logger.Log("discarded");
  logger.Pass("discarded too");
  EXPECT_EQ(lines.size(), 3u);
}

TEST(LoggerTest, LinesFromManyThreadsStayWhole) {
  const FixedClock clock(Time::FromUnix(1741943107));
  Logger logger;
  logger.SetClock(&clock);
  // The sink writes in two pieces, so an unguarded logger would interleave.
  std::string out;
  logger.SetSink([&](std::string_view line) {
    out.append(line.substr(0, 5));
    std::this_thread::yield();
    out.append(line.substr(5));
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.Log("thread " + std::to_string(t) + " line");
    });
  }
  // The string has no lock of its own, so it is read only after every writer has finished.
  for (std::thread& t : threads) t.join();

  // [0-3] matches kThreads = 4; change them together.
  const std::regex line_re("2025/03/14 09:05:07 thread [0-3] line");
  std::istringstream in(out);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
  }
  // The pattern can't notice a lost line; the total of 4 * 200 = 800 does.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace signage
