// ScreenWaits: the screens' held requests for news (POST /api/player/wait)
// and whether each screen is live; and waitReply, the two shapes of the
// wait's answer.
//
// A held wait is its reply still owed: the Respond the listener gave, kept
// with what decides its answer (the screen's token hash and the published
// revision its player holds) until a successor, Take, Expire or Stop answers
// it, or its client goes (Request::abandoned), which drops it unanswered. A
// screen holds at most one wait: a second answers the first
// {"changed":false}. No thread is kept per wait, and an entry costs a few
// hundred bytes.
//
// A screen is live while it holds a wait, and for `grace` after its last wait
// ended (answered, at once or later, or dropped). Holds and the grace are
// measured on the monotonic clock.
//
// One per server, owned by LiveUpdates. Thread safety: every method may be
// called from any thread. mu_ is held only inside a method, never while a
// Respond is called or another lock is taken: answers go into the caller's
// Outbox. The abandonment callbacks run on listener threads and take only
// mu_; an entry, and with it its callback, is destroyed only with no lock of
// this class held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "signage/base/time.h"
#include "signage/http/response.h"
#include "signage/server/outbox.h"

namespace signage {

// {"changed":true,"revision":R} with R the revision, or {"changed":false}
// without one; status 200.
http::Response waitReply(std::optional<int64_t> revision);

// What decides a held wait's answer.
struct WaitingScreen {
  std::string device_id;
  std::string token_hash;  // the hash of the token the wait presented
  int64_t revision = 0;    // the published revision the player holds
};

class ScreenWaits {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // clock is not owned and outlives this. Each wait is held for hold; a
  // screen stays live for grace after its last wait.
  ScreenWaits(const MonotonicClock& clock, std::chrono::nanoseconds hold,
              std::chrono::nanoseconds grace);
  // Drops every held wait unanswered.
  ~ScreenWaits();
  ScreenWaits(const ScreenWaits&) = delete;
  ScreenWaits& operator=(const ScreenWaits&) = delete;

  // A wait from the screen wait.device_id: answered with reply into out when
  // one is given, else held until now + hold and dropped once its client is
  // gone (abandoned); after Stop it is answered {"changed":false} at once
  // instead. Either way the screen's earlier wait, if one is held, is
  // answered {"changed":false}. True when the screen was not live before.
  bool Begin(WaitingScreen wait, http::Respond respond, std::optional<http::Response> reply,
             std::stop_token abandoned, Outbox& out);

  // Answers into out each held wait for which decide gives a reply, and
  // returns those waits. decide runs under mu_ and must not take a lock of
  // this class.
  using Decide = std::function<std::optional<http::Response>(const WaitingScreen&)>;
  std::vector<WaitingScreen> Take(const Decide& decide, Outbox& out);

  struct Expired {
    std::vector<WaitingScreen> ended;   // holds whose time was up, answered {"changed":false}
    std::vector<std::string> not_live;  // screens whose grace has passed since the last call
  };
  // At the clock's now: answers the waits held until now or before, and
  // reports each screen that is no longer live (once).
  Expired Expire(Outbox& out);
  // The earliest time at which Expire has something to do, or nullopt.
  std::optional<TimePoint> NextDeadline() const;

  // Answers every held wait {"changed":false}, and from now on Hold answers
  // at once.
  void Stop(Outbox& out);

  bool Live(const std::string& device_id) const;
  // The live screens' device ids, taken at one instant.
  std::set<std::string> LiveScreens() const;

 private:
  // Drops the wait of device_id numbered serial, if it is still held.
  struct Drop {
    ScreenWaits* waits;
    std::string device_id;
    uint64_t serial;
    void operator()() const { waits->drop(device_id, serial); }
  };
  struct Held {
    WaitingScreen wait;
    http::Respond respond;
    TimePoint deadline;
    uint64_t serial = 0;
    std::unique_ptr<std::stop_callback<Drop>> gone;  // set once the entry is in held_
  };

  // By value: the Drop that calls it, and the strings it holds, go with the entry.
  void drop(std::string device_id, uint64_t serial);
  bool liveLocked(const std::string& device_id, TimePoint now) const;

  // Constant after construction.
  const MonotonicClock& clock_;  // not owned
  const std::chrono::nanoseconds hold_;
  const std::chrono::nanoseconds grace_;

  mutable std::mutex mu_;
  // Protected by mu_.
  std::map<std::string, Held> held_;        // device id -> its held wait
  std::map<std::string, TimePoint> ended_;  // device id -> when its last wait ended, while
                                            // not holding and not yet reported as not live
  uint64_t next_serial_ = 0;
  bool stopped_ = false;
};

}  // namespace signage
