// LiveUpdates: the server's live path. Screens wait for news of their
// building (ScreenWaits), the console follows what changes (EventFeed), and
// this part tells both: after every store change, on every sync and wait a
// screen makes, and as holds run out.
//
// What the console is told:
//   - a building event for each building that a store change added or
//     changed (a new building, a saved draft, a publish, a restore);
//   - a screen event for each screen a store change added or changed
//     (registered, paired, revoked), for a sync that changed its status in
//     anything but lastSeen, and when it turns live or stops being live;
//   - otherwise, when a sync or a wait only moved lastSeen, a screen event at
//     most once per screen per kScreenRefresh.
// A screen event carries the screen exactly as the state reply lists it.
// Events are numbered in the order of the states they describe.
//
// The server calls StoreChanged from the store's change hook, so every
// writer of the store is covered; the expiry task (RunExpiry, started by
// `serve`) answers holds whose time is up, and tests call ExpireHolds with a
// fake monotonic clock instead. Stop answers every held request at once.
//
// One per server. Thread safety: every method may be called from any thread.
// mu_ orders the events and guards the state they were last computed from;
// while it is held only leaf locks are taken (the store's view, the
// encodings, the status table, the waits and the feed, none of which calls
// out while it holds its own), and no reply is sent: replies go out once mu_
// is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/time.h"
#include "signage/http/response.h"
#include "signage/model/model.h"
#include "signage/server/event_feed.h"
#include "signage/server/live_table.h"
#include "signage/server/outbox.h"
#include "signage/server/screen_waits.h"
#include "signage/server/state_encodings.h"
#include "signage/store/store.h"

namespace signage {

// A screen whose status only moved its lastSeen is shown to the console at
// most this often.
inline constexpr std::chrono::seconds kScreenRefresh{60};

struct LiveOptions {
  // How long a wait or an events request with nothing new is held.
  std::chrono::milliseconds hold{25000};
  // How long a screen counts as live after its last wait ended. No shorter
  // than hold: the expiry task learns of a wait whose client went when that
  // wait's hold would have ended, and only then of when its grace ends.
  std::chrono::milliseconds grace{60000};
};

class LiveUpdates {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The parts are not owned and outlive this. clock stamps lastSeen;
  // monotonic measures holds, the grace and the refresh interval.
  LiveUpdates(const Store& store, StateEncodings& encodings, StatusTable& status,
              const Clock& clock, const MonotonicClock& monotonic, LiveOptions options);

  // A wait from the screen with device_id that passed the sync's checks
  // (token_hash is its token's): sets the screen's lastSeen, then answers
  // {"changed":true,"revision":R} when its building's published revision R
  // is not revision, 403 when the screen was revoked meanwhile, and
  // otherwise holds respond (ScreenWaits::Begin).
  void Wait(const std::string& device_id, std::string token_hash, int64_t revision,
            http::Respond respond, std::stop_token abandoned);
  // A sync's report: replaces the screen's status.
  void Reported(const std::string& device_id, DeviceStatus status);
  // GET /api/events: EventFeed::Serve.
  void Events(std::optional<std::string_view> stream, std::optional<int64_t> after,
              http::Respond respond, std::stop_token abandoned);
  // The events' cursor as "stream/seq": taken before a state is read, every
  // change that state may lack comes after it.
  std::string Cursor() const;
  // The live screens' device ids, for the state reply.
  std::set<std::string> LiveScreens() const { return waits_.LiveScreens(); }

  // After a store change (any number of them): answers the held waits that
  // the store's current state decides and appends the events of what changed
  // since the state last seen here.
  void StoreChanged();

  // One step of the expiry task: answers the holds whose time is up, sets
  // those screens' lastSeen, tells the console of screens no longer live,
  // and returns the earliest time with more to do (nullopt: none yet).
  std::optional<TimePoint> ExpireHolds();
  // The expiry task: ExpireHolds whenever something is due, until stop.
  // Waits in real time, so only for the system's monotonic clock.
  void RunExpiry(std::stop_token stop);

  // Answers every held request now, waits {"changed":false} and events
  // requests with no events, and every later one that would be held at once.
  void Stop();

 private:
  // lastSeen = now for the screen; a screen with no status yet gets one with
  // revision, the rest zero. Needs mu_.
  void touchLocked(const std::string& device_id, int64_t revision);
  // Appends the screen's event unless it is no news and the screen was shown
  // less than kScreenRefresh ago. Needs mu_.
  void screenEventLocked(const std::string& device_id, bool news, Outbox& out);
  // Wakes the expiry task when something is due before the time it waits for.
  void nudge();
  std::optional<TimePoint> nextDeadline() const;

  // Constant after construction.
  StateEncodings& encodings_;  // locks itself
  StatusTable& status_;        // locks itself
  const Clock& clock_;
  const MonotonicClock& monotonic_;

  // Each locks itself.
  ScreenWaits waits_;
  EventFeed feed_;

  mutable std::mutex mu_;
  // Protected by mu_.
  std::shared_ptr<const State> seen_;       // the state the events so far describe
  std::map<std::string, TimePoint> shown_;  // device id -> its last screen event

  // The expiry task's sleep. Never held with mu_; the task reads the
  // deadlines of the waits and the feed while it holds it.
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  // Protected by wake_mu_.
  std::optional<TimePoint> sleeping_until_;  // nullopt: until woken
  bool sleeping_ = false;
  bool woken_ = false;
};

}  // namespace signage
