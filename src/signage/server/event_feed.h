// EventFeed: the console's feed of what changed (GET /api/events): the
// latest events, numbered from 1 in the order appended, and the console
// requests held until the next one.
//
// The stream id is made at construction, so a console that sees another one
// knows the server restarted and reloads. The feed keeps the last
// max_events events, and no more than max_bytes of their text (the newest
// is always kept): a cursor older than what is kept is told to reload
// (reset), which the console handles as after a restart. A held request is
// answered by the next Append, by Expire once its hold is over, or by Stop;
// once its client is gone (Request::abandoned) it is dropped unanswered.
//
// One per server, owned by LiveUpdates. Thread safety: every method may be
// called from any thread. mu_ is held only inside a method, never while a
// Respond is called or another lock is taken: answers go into the caller's
// Outbox. The abandonment callbacks run on listener threads and take only
// mu_; an entry, and with it its callback, is destroyed only with no lock of
// this class held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/time.h"
#include "signage/http/response.h"
#include "signage/server/outbox.h"

namespace signage {

struct EventFeedOptions {
  std::size_t max_events = 1024;
  // Text of the events kept; a building with its history can take a hundred
  // kilobytes, and a busy editor saves often.
  std::size_t max_bytes = std::size_t{16} << 20;
  // How long a request with nothing new is held.
  std::chrono::nanoseconds hold = std::chrono::seconds(25);
};

class EventFeed {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // clock measures the holds; not owned, outlives this.
  EventFeed(const MonotonicClock& clock, EventFeedOptions options);
  // Drops every held request unanswered.
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // The id of this feed: 16 lower-case hexadecimal characters.
  const std::string& stream() const { return stream_; }
  // The number of the latest event; 0 before any.
  int64_t seq() const;

  // Appends {"seq":n,"type":<type>,"<member>":<payload>}, payload being one
  // compact JSON value, and answers every held request with it into out.
  void Append(std::string_view type, std::string_view member, std::string_view payload,
              Outbox& out);

  // Answers a request for the events after `after` in `stream` into out:
  // {"stream","seq","reset","events"}. Reset, with no events, when stream or
  // after is absent or another feed's, or after is older than the events
  // kept or newer than the latest; else the events after it, oldest first;
  // when there are none, respond is held (see above), or after Stop
  // answered at once with none.
  void Serve(std::optional<std::string_view> stream, std::optional<int64_t> after,
             http::Respond respond, std::stop_token abandoned, Outbox& out);

  // Answers with no events, into out, the requests held until the clock's
  // now or before.
  void Expire(Outbox& out);
  // The earliest end of a hold, or nullopt when none is held.
  std::optional<TimePoint> NextDeadline() const;

  // Answers every held request with no events, and from now on Serve
  // answers at once.
  void Stop(Outbox& out);

 private:
  struct Event {
    int64_t seq = 0;
    std::string text;
  };
  struct Drop {
    EventFeed* feed;
    uint64_t serial;
    void operator()() const { feed->drop(serial); }
  };
  struct Held {
    int64_t after = 0;
    http::Respond respond;
    TimePoint deadline;
    std::unique_ptr<std::stop_callback<Drop>> gone;  // set once the entry is in held_
  };

  void drop(uint64_t serial);
  // The reply carrying the events after `after` (none when reset). Needs mu_.
  http::Response replyLocked(bool reset, int64_t after) const;

  // Constant after construction.
  const MonotonicClock& clock_;  // not owned
  const EventFeedOptions options_;
  const std::string stream_;

  mutable std::mutex mu_;
  // Protected by mu_.
  std::deque<Event> events_;  // the kept events, oldest first, numbered without gaps
  std::size_t bytes_ = 0;     // of their texts
  int64_t seq_ = 0;
  std::map<uint64_t, Held> held_;  // by serial, in the order they came
  uint64_t next_serial_ = 0;
  bool stopped_ = false;
};

}  // namespace signage
