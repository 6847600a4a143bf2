// The rules of screen alerts with made-up time: dark, frozen and back over
// timelines of check-ins (with a player clock that is off, and a screen that
// flaps), the grouping of a building's events, and quiet hours across
// midnight and in a building's zone.
#include "signage/server/alert_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace signage {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const Time kStart = Time::FromUnix(1735689600);  // 2025-01-01T00:00:00Z

Time at(int s) { return kStart.Add(seconds(s)); }

ScreenSeen watchedScreen(bool watched = true) {
  ScreenSeen seen;
  seen.id = "s1";
  seen.name = "Lobby";
  seen.building_id = "b1";
  seen.watched = watched;
  return seen;
}
int secondOf(const Time& t) { return static_cast<int>(t.seconds - kStart.seconds); }

// How a screen behaves from `from` minutes on (until the next phase).
enum class Mode {
  kLive,    // checks in every 5 minutes; its page's heartbeat moves
  kStuck,   // checks in every 5 minutes; the heartbeat stands still
  kSilent,  // no check-in
};
struct Phase {
  int from;  // minutes
  Mode mode;
};

struct Expected {
  AlertKind kind;
  int at;     // seconds since the start
  int since;  // seconds since the start
};

// Observes one screen every 30 seconds from the start to end_minute, its
// check-ins following phases and its player's clock off by skew.
std::vector<Expected> run(const std::vector<Phase>& phases, int end_minute,
                          seconds skew = seconds(0)) {
  const AlertTiming timing;
  ScreenTrack track = newTrack(kStart);
  ScreenSeen seen = watchedScreen();
  std::vector<Expected> events;
  for (int s = 0; s <= end_minute * 60; s += 30) {
    Mode mode = Mode::kSilent;
    for (const Phase& p : phases) {
      if (s >= p.from * 60) mode = p.mode;
    }
    if (mode != Mode::kSilent && s % 300 == 0) {
      seen.last_seen = at(s);
      if (mode == Mode::kLive) seen.renderer_seen = at(s).Add(-skew);
    }
    if (std::optional<AlertEvent> e = observe(track, seen, at(s), kStart, timing)) {
      events.push_back({e->kind, secondOf(e->at), secondOf(e->since)});
    }
  }
  return events;
}

void expectEvents(const std::vector<Expected>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "event " << i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].at, want[i].at);
    EXPECT_EQ(got[i].since, want[i].since);
  }
}

TEST(AlertRulesTest, TimelinesOfOneScreen) {
  using enum Mode;
  using enum AlertKind;
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    int end_minute;
    seconds skew;
    std::vector<Expected> want;
  };
  const Case kCases[] = {
      // Last check-in at 25 min: dark once more than 15 minutes have passed.
      {"goes dark and comes back",
       {{0, kLive}, {30, kSilent}, {60, kLive}},
       90,
       seconds(0),
       {{kDark, 2430, 1500}, {kBack, 3600, 1500}}},
      // The heartbeat last moved with the check-in at 15 min; the one at 30
      // is the first more than 10 minutes after it.
      {"page freezes",
       {{0, kLive}, {20, kStuck}, {60, kLive}},
       90,
       seconds(0),
       {{kFrozen, 1800, 900}, {kBack, 3600, 900}}},
      {"a player clock 40 minutes behind is no frozen page", {{0, kLive}}, 90, minutes(40), {}},
      {"a player clock 40 minutes ahead neither", {{0, kLive}}, 90, minutes(-40), {}},
      {"silent since the server started", {{0, kSilent}}, 30, seconds(0), {{kDark, 930, 0}}},
      {"frozen, then dark: one outage",
       {{0, kLive}, {20, kStuck}, {40, kSilent}, {70, kLive}},
       90,
       seconds(0),
       {{kFrozen, 1800, 900}, {kBack, 4200, 900}}},
      // Out again 20 minutes after its return: reported once as flapping,
      // then nothing until it has stayed back for an hour (from 100 min).
      {"flaps",
       {{0, kLive},
        {10, kSilent},
        {30, kLive},
        {40, kSilent},
        {70, kLive},
        {80, kSilent},
        {100, kLive}},
       170,
       seconds(0),
       {{kDark, 1230, 300}, {kBack, 1800, 300}, {kFlapping, 3030, 2100}, {kSteady, 6000, 2100}}},
      // An hour after its return a new outage is a fresh one.
      {"out again after an hour is no flap",
       {{0, kLive}, {10, kSilent}, {30, kLive}, {95, kSilent}, {130, kLive}},
       140,
       seconds(0),
       {{kDark, 1230, 300}, {kBack, 1800, 300}, {kDark, 6330, 5400}, {kBack, 7800, 5400}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectEvents(run(c.phases, c.end_minute, c.skew), c.want);
  }
}

TEST(AlertRulesTest, OutageOfOneObservation) {
  const AlertTiming timing;  // dark after 15 min, frozen after 10
  const Time now = at(3600);
  struct Case {
    const char* name;
    bool watched;
    int last_seen;     // seconds; -1: none since the start
    int render_heard;  // seconds
    Outage want;
  };
  const Case kCases[] = {
      {"heard 15 minutes ago exactly", true, 3600 - 900, 3500, Outage::kNone},
      {"heard 15 minutes and a second ago", true, 3600 - 901, 3500, Outage::kDark},
      {"never heard, started an hour ago", true, -1, 0, Outage::kDark},
      {"checked in 10 minutes after the heartbeat", true, 3590, 2990, Outage::kNone},
      {"checked in later than that", true, 3590, 2989, Outage::kFrozen},
      {"silent for 14 minutes, heartbeat with it", true, 2760, 2760, Outage::kNone},
      {"silent and frozen counts as dark", true, 0, 0, Outage::kDark},
      {"not watched", false, 0, 0, Outage::kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScreenSeen seen = watchedScreen(c.watched);
    if (c.last_seen >= 0) seen.last_seen = at(c.last_seen);
    ScreenTrack track = newTrack(kStart);
    track.render_heard = at(c.render_heard);
    EXPECT_EQ(outageOf(seen, track, now, kStart, timing), c.want);
  }
}

TEST(AlertRulesTest, ABuildingsEventsWithinTheWindowMakeOneBatch) {
  const AlertTiming timing;  // 3 minutes
  std::map<std::string, AlertBatch> open;
  const auto event = [](const char* screen, const char* building, int s) {
    return AlertEvent{AlertKind::kDark, Outage::kDark, screen, screen, building, at(0), at(s)};
  };
  addToBatch(open, event("a1", "A", 0));
  addToBatch(open, event("b1", "B", 60));
  addToBatch(open, event("a2", "A", 170));
  const auto loud = [](const std::string&) { return false; };

  EXPECT_TRUE(takeDue(open, at(179), timing, loud).empty());
  std::vector<AlertBatch> due = takeDue(open, at(180), timing, loud);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].building_id, "A");
  ASSERT_EQ(due[0].events.size(), 2u);
  EXPECT_EQ(due[0].events[1].screen_id, "a2");
  EXPECT_FALSE(due[0].held);

  // A later event of A opens a new batch; B's goes out on its own time.
  addToBatch(open, event("a3", "A", 200));
  due = takeDue(open, at(240), timing, loud);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].building_id, "B");
  EXPECT_EQ(open.count("A"), 1u);
}

TEST(AlertRulesTest, QuietHoursHoldABatchUntilTheyEnd) {
  const AlertTiming timing;
  std::map<std::string, AlertBatch> open;
  addToBatch(open, AlertEvent{AlertKind::kDark, Outage::kDark, "a1", "A1", "A", at(0), at(0)});
  bool quiet = true;
  const auto predicate = [&](const std::string&) { return quiet; };
  EXPECT_TRUE(takeDue(open, at(600), timing, predicate).empty());
  addToBatch(open, AlertEvent{AlertKind::kBack, Outage::kDark, "a1", "A1", "A", at(0), at(900)});
  EXPECT_TRUE(takeDue(open, at(1200), timing, predicate).empty());
  quiet = false;
  const std::vector<AlertBatch> due = takeDue(open, at(1230), timing, predicate);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].held);
  EXPECT_EQ(due[0].events.size(), 2u);
}

TEST(AlertRulesTest, QuietWindowsAcrossMidnight) {
  struct Case {
    const char* start;
    const char* end;
    int minute;
    bool quiet;
  };
  const Case kCases[] = {
      {"22:00", "07:00", 21 * 60 + 59, false},
      {"22:00", "07:00", 22 * 60, true},
      {"22:00", "07:00", 0, true},
      {"22:00", "07:00", 6 * 60 + 59, true},
      {"22:00", "07:00", 7 * 60, false},
      {"12:00", "13:30", 12 * 60 + 30, true},
      {"12:00", "13:30", 13 * 60 + 30, false},
      {"12:00", "13:30", 11 * 60 + 59, false},
      {"00:00", "23:59", 23 * 60 + 58, true},
      {"23:59", "00:00", 23 * 60 + 59, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " at " << c.minute);
    const std::optional<QuietWindow> w = parseQuietWindow(c.start, c.end);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(inQuietWindow(*w, c.minute), c.quiet);
  }
  for (auto [start, end] :
       {std::pair{"22:00", "22:00"}, std::pair{"24:00", "07:00"}, std::pair{"7:00", "08:00"},
        std::pair{"22:60", "07:00"}, std::pair{"22-00", "07:00"}, std::pair{"", "07:00"}}) {
    EXPECT_FALSE(parseQuietWindow(start, end).has_value()) << start << "-" << end;
  }
}

TEST(AlertRulesTest, QuietHoursFollowTheBuildingsZone) {
  const ZoneRule chicago = *ZoneRuleOf("America/Chicago");
  const std::optional<QuietWindow> w = parseQuietWindow("22:00", "07:00");
  ASSERT_TRUE(w.has_value());
  struct Case {
    const char* utc;
    bool quiet;
  };
  const Case kCases[] = {
      {"2025-01-16T03:59:00Z", false},  // 21:59 CST
      {"2025-01-16T04:00:00Z", true},   // 22:00 CST
      {"2025-01-16T12:59:00Z", true},   // 06:59 CST
      {"2025-01-16T13:00:00Z", false},  // 07:00 CST
      {"2025-07-16T03:00:00Z", true},   // 22:00 CDT
      {"2025-07-16T11:59:00Z", true},   // 06:59 CDT
      {"2025-07-16T12:00:00Z", false},  // 07:00 CDT
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utc);
    const Result<Time> t = ParseTime(c.utc);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(inQuietWindow(*w, localMinuteOfDay(*t, chicago)), c.quiet);
  }
}

}  // namespace
}  // namespace signage
