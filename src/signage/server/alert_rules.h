// The rules of screen alerts as pure functions over time and observations:
// when a screen counts as dark or frozen, how one screen's outages and
// returns become the events worth a message (with flaps held back), how a
// building's events are gathered into one message, and quiet hours. The
// alert engine (alerts.h) keeps the state these functions advance; the unit
// tests drive them with made-up times.
//
// A screen is watched when it is paired and not revoked. It is dark when the
// server has not heard from it (a sync, or any other check-in that writes
// its lastSeen) for longer than the owner's delay, and frozen when it has
// kept checking in for longer than the frozen delay after the page's
// heartbeat, as the player reports it, last moved. The heartbeat's movement
// is timed by the server's own clock (when a new value arrived with a
// check-in), never by the player's, so a PC whose clock is off does not
// look frozen; and a PC that falls silent is dark, not frozen. Until the
// server has heard from a screen since it started, its start counts as the
// last time heard and as the heartbeat's last move.
//
// Values only; every function is stateless and safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/time.h"
#include "signage/model/daily_window.h"
#include "signage/model/zone_rules.h"

namespace signage {

struct AlertTiming {
  std::chrono::minutes dark{15};    // the owner's delay (AlertSettings::dark_minutes)
  std::chrono::minutes frozen{10};  // no page heartbeat while checking in
  std::chrono::minutes group{3};    // a building's events gathered into one message
  // A screen that goes out again this soon after its "back" message is
  // flapping; it is reported once more, then not again until it has stayed
  // back this long.
  std::chrono::minutes flap{60};
};

enum class Outage { kNone, kDark, kFrozen };

// What the server knows of one screen at one instant.
struct ScreenSeen {
  std::string id;
  std::string name;
  std::string building_id;
  bool watched = false;  // paired and not revoked
  Time last_seen;        // server time of its last check-in; zero when none since the start
  Time renderer_seen;    // the page's last heartbeat, as the player reported it
};

// What the engine remembers of one watched screen between evaluations.
struct ScreenTrack {
  enum class Phase { kUp, kOut, kFlapping };
  Time renderer_value;  // the heartbeat value last observed
  Time render_heard;    // server time at which it last moved (at first: the start)
  Phase phase = Phase::kUp;
  Outage outage = Outage::kNone;  // while out: the kind it is out with
  Time out_since;                 // while out or flapping: when the outage began
  Time back_at;                   // when its last "back" was reported; zero: none to count
  Time up_since;                  // while flapping: when it came back; zero while out
};

enum class AlertKind {
  kDark,      // went dark
  kFrozen,    // froze
  kFlapping,  // went out again soon after its return; held back from now on
  kBack,      // came back (since: when the outage began, at: when it ended)
  kSteady,    // came back after flapping and stayed back for the flap time
};

struct AlertEvent {
  AlertKind kind = AlertKind::kDark;
  Outage outage = Outage::kNone;  // the kind of outage it concerns
  std::string screen_id;
  std::string screen_name;
  std::string building_id;
  Time since;  // when the outage began
  Time at;     // when the event happened
};

// A new screen's memory; `started` is when the server started.
ScreenTrack newTrack(const Time& started);

// Whether the screen is out at now, and how, given what the track has seen.
// An unwatched screen is never out.
Outage outageOf(const ScreenSeen& seen, const ScreenTrack& track, const Time& now,
                const Time& started, const AlertTiming& timing);

// Moves track on to the observation at now and returns the event that the
// change brings, if any. Call it for watched screens only, in time order.
std::optional<AlertEvent> observe(ScreenTrack& track, const ScreenSeen& seen, const Time& now,
                                  const Time& started, const AlertTiming& timing);

// The events of one building waiting to go out as one message.
struct AlertBatch {
  std::string building_id;
  Time opened;        // the first event's time
  bool held = false;  // was due while quiet hours held it
  std::vector<AlertEvent> events;
};

// Puts e into its building's open batch, opening one at e.at if none is.
void addToBatch(std::map<std::string, AlertBatch>& open, AlertEvent e);

// Takes out of open, in building order, every batch whose grouping window
// has passed at now and whose building quiet() does not hold; those it holds
// are marked held and stay.
std::vector<AlertBatch> takeDue(std::map<std::string, AlertBatch>& open, const Time& now,
                                const AlertTiming& timing,
                                const std::function<bool(const std::string& building_id)>& quiet);

// Quiet hours are a daily window (model/daily_window.h).
using QuietWindow = DailyWindow;
inline std::optional<QuietWindow> parseQuietWindow(std::string_view start, std::string_view end) {
  return parseDailyWindow(start, end);
}
inline bool inQuietWindow(const QuietWindow& w, int minute_of_day) {
  return inDailyWindow(w, minute_of_day);
}

}  // namespace signage
