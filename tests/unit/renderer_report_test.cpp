// The renderer report: each heartbeat replaces the last whole, and asks for
// a check-in at once only for the revision the cache holds, when the server
// has not been told of it, once per revision.
#include "signage/player/renderer_report.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace signage {
namespace {

TEST(RendererReportTest, AsksForACheckInOncePerNewRevisionTheCacheHolds) {
  enum Op { kBeat, kReported };
  struct Step {
    const char* what;
    Op op;
    int64_t revision;  // the page's, or the one reported
    int64_t cached;
    bool checks_in;
  };
  const Step kSteps[] = {
      {"nothing shown, nothing held", kBeat, 0, 0, false},
      {"not what the cache holds", kBeat, 3, 4, false},
      {"the held revision, new to the server", kBeat, 4, 4, true},
      {"the same again", kBeat, 4, 4, false},
      {"once more", kBeat, 4, 4, false},
      {"the sync reports 4", kReported, 4, 4, false},
      {"4 once reported", kBeat, 4, 4, false},
      {"the page lags behind the cache", kBeat, 4, 5, false},
      {"the page catches up", kBeat, 5, 5, true},
      {"a sync reports what it read before", kReported, 4, 5, false},
      {"5 asked for once already", kBeat, 5, 5, false},
      {"the next revision", kBeat, 6, 6, true},
      {"the sync reports 6", kReported, 6, 6, false},
      {"restored to 5", kBeat, 5, 5, true},
  };
  RendererReport report;
  EXPECT_EQ(report.Last().revision, 0);
  EXPECT_TRUE(report.Last().seen.IsZero());
  int64_t second = 1735689600;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    if (s.op == kReported) {
      report.Reported(s.revision);
      continue;
    }
    const Time seen = Time::FromUnix(++second);
    EXPECT_EQ(report.Record(seen, s.revision, s.cached), s.checks_in);
    EXPECT_EQ(report.Last().seen, seen);
    EXPECT_EQ(report.Last().revision, s.revision);
  }
}

}  // namespace
}  // namespace signage
