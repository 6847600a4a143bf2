/*
 * Numbers each change, keeps the latest as ready-made JSON, and answers console requests from a
 * cursor. Serve answers at once when there is something to send or the cursor is unusable, and
 * otherwise holds the request until Append, Expire or Stop takes it, or its client goes. Replies
 * are built under the mutex but go into the caller's Outbox. Held entries are moved to locals
 * declared before the lock, so they are destroyed after it is released.
 */
#include "signage/server/event_feed.h"

#include <utility>
#include <vector>

#include "signage/http/json_reply.h"
#include "signage/json/json_writer.h"
#include "signage/platform/tokens.h"

namespace signage {

EventFeed::EventFeed(const MonotonicClock& clock, EventFeedOptions options)
    : clock_(clock), options_(options), stream_(token(8)) {}

// Destroying a stop_callback waits for a run of it on another thread, and that run needs mu_. Were
// the entries destroyed under the lock, the two threads would wait for each other forever.
EventFeed::~EventFeed() {
  std::map<uint64_t, Held> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(held_);
}

int64_t EventFeed::seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

http::Response EventFeed::replyLocked(bool reset, int64_t after) const {
  JsonWriter w;
  w.BeginObject();
  w.Key("stream");
  w.String(stream_);
  w.Key("seq");
  w.Int(seq_);
  w.Key("reset");
  w.Bool(reset);
  w.Key("events");
  w.BeginArray();
  // With events 5 to 9 kept and after at 6, the start is 6 + 1 - 5 = 2 places in, at event 7.
  // Serve's reset check keeps this from going negative.
  if (!reset && !events_.empty() && after < seq_) {
    // Numbered without gaps, so the first one wanted sits at a known place.
    for (auto it = events_.begin() + (after + 1 - events_.front().seq); it != events_.end(); ++it) {
      w.Raw(it->text);
    }
  }
  w.EndArray();
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  if (!text) return http::problem(500, "Internal error.");
  return http::jsonReply(200, std::move(*text));
}

void EventFeed::Append(std::string_view type, std::string_view member, std::string_view payload,
                       Outbox& out) {
  std::map<uint64_t, Held> answered;
  std::lock_guard lock(mu_);
  const int64_t seq = seq_ + 1;
  JsonWriter w;
  w.BeginObject();
  w.Key("seq");
  w.Int(seq);
  w.Key("type");
  w.String(type);
  w.Key(member);
  w.Raw(payload);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  if (!text) return;  // only strings and a number: never
  // Advanced only once the text exists, so a failure leaves no gap in the numbers.
  seq_ = seq;
  bytes_ += text->size();
  events_.push_back(Event{seq, std::move(*text)});
  while (events_.size() > options_.max_events ||
         (bytes_ > options_.max_bytes && events_.size() > 1)) {
    bytes_ -= events_.front().text.size();
    events_.pop_front();
  }
  for (auto& [serial, held] : held_) {
    out.Add(std::move(held.respond), replyLocked(false, held.after));
  }
  answered.swap(held_);
}

void EventFeed::Serve(std::optional<std::string_view> stream, std::optional<int64_t> after,
                      http::Respond respond, std::stop_token abandoned, Outbox& out) {
  uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    // The events numbered first_kept and later are kept.
    const int64_t first_kept = events_.empty() ? seq_ + 1 : events_.front().seq;
    // An absent stream compares unequal and resets as well. With events 5 to 9 kept, 4 is still
    // good because 5 comes next; 3 and 10 reset, and 9 is held.
    const bool reset = stream != stream_ || !after || *after < first_kept - 1 || *after > seq_;
    if (reset || *after < seq_ || stopped_) {
      out.Add(std::move(respond), replyLocked(reset, after.value_or(0)));
      return;
    }
    if (abandoned.stop_requested()) return;
    serial = ++next_serial_;
    held_.emplace(serial,
                  Held{*after, std::move(respond), clock_.SteadyNow() + options_.hold, nullptr});
  }
  // Made without mu_: a client already gone runs the callback here and now.
  // Declared before the lock, so that when the request was answered or
  // dropped meanwhile it is destroyed without mu_.
  auto gone = std::make_unique<std::stop_callback<Drop>>(abandoned, Drop{this, serial});
  std::lock_guard lock(mu_);
  if (auto it = held_.find(serial); it != held_.end()) it->second.gone = std::move(gone);
}

void EventFeed::drop(uint64_t serial) {
  std::optional<Held> dropped;
  std::lock_guard lock(mu_);
  const auto it = held_.find(serial);
  if (it == held_.end()) return;
  // This may destroy the very callback that is running; the standard allows that on its own thread
  // without waiting.
  dropped = std::move(it->second);
  held_.erase(it);
}

void EventFeed::Expire(Outbox& out) {
  std::vector<Held> taken;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.SteadyNow();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    out.Add(std::move(it->second.respond), replyLocked(false, seq_));
    taken.push_back(std::move(it->second));
    it = held_.erase(it);
  }
}

std::optional<EventFeed::TimePoint> EventFeed::NextDeadline() const {
  std::lock_guard lock(mu_);
  // Held in the order they came, each for the same span: the first ends first.
  if (held_.empty()) return std::nullopt;
  return held_.begin()->second.deadline;
}

void EventFeed::Stop(Outbox& out) {
  std::map<uint64_t, Held> taken;
  std::lock_guard lock(mu_);
  // Set under the same lock that empties held_, so no later Serve can add a request nobody would
  // answer.
  stopped_ = true;
  for (auto& [serial, held] : held_) {
    out.Add(std::move(held.respond), replyLocked(false, seq_));
  }
  taken.swap(held_);
}

}  // namespace signage
