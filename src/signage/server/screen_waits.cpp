/*
 * Keeps each screen's owed reply in held_ until something ends the wait, then notes the time in
 * ended_, so a device id is in at most one of the two maps whenever mu_ is free. Begin fills
 * held_; Take, Expire, Stop and the client's leaving empty it. Entries are moved into locals
 * declared before the lock, because destroying a stop_callback waits for a callback running on
 * another thread, and that callback needs mu_: destroyed under the lock, the two would wait for
 * each other.
 */
#include "signage/server/screen_waits.h"

#include <algorithm>
#include <utility>

#include "signage/http/json_reply.h"

namespace signage {
namespace {

// Members in the protocol's order; revision only with news.
struct WaitAnswer {
  bool changed = false;
  std::optional<int64_t> revision;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<WaitAnswer> =
    MakeJsonTable<WaitAnswer>(JsonField<&WaitAnswer::changed>{"changed"},
                              JsonField<&WaitAnswer::revision>{"revision", kOmitWhenAbsent});

http::Response waitReply(std::optional<int64_t> revision) {
  return http::jsonOut(200, WaitAnswer{revision.has_value(), revision});
}

ScreenWaits::ScreenWaits(const MonotonicClock& clock, std::chrono::nanoseconds hold,
                         std::chrono::nanoseconds grace)
    : clock_(clock), hold_(hold), grace_(grace) {}

// A callback blocked on mu_ meanwhile gets it after the swap, finds held_ empty and returns, which
// lets the destruction of dropped finish.
ScreenWaits::~ScreenWaits() {
  std::map<std::string, Held> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(held_);
}

// The caller holds mu_. The grace ends exactly at grace_, the same bound Expire uses to report a
// screen.
bool ScreenWaits::liveLocked(const std::string& device_id, TimePoint now) const {
  if (held_.contains(device_id)) return true;
  const auto it = ended_.find(device_id);
  return it != ended_.end() && now - it->second < grace_;
}

bool ScreenWaits::Begin(WaitingScreen wait, http::Respond respond,
                        std::optional<http::Response> reply, std::stop_token abandoned,
                        Outbox& out) {
  const std::string id = wait.device_id;
  // Entries leave the table under mu_ but are destroyed after it, with their
  // abandonment callbacks.
  std::optional<Held> replaced;
  uint64_t serial = 0;
  bool was_live = false;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = clock_.SteadyNow();
    // Read before the steps below change either map, or every call would see its own effect.
    was_live = liveLocked(id, now);
    if (auto it = held_.find(id); it != held_.end()) {
      out.Add(std::move(it->second.respond), waitReply(std::nullopt));
      replaced = std::move(it->second);
      held_.erase(it);
    }
    if (stopped_ && !reply) reply = waitReply(std::nullopt);
    // A client already gone with no reply due is never held, yet its screen still counts as live
    // for the grace.
    if (reply || abandoned.stop_requested()) {
      if (reply) out.Add(std::move(respond), std::move(*reply));
      ended_[id] = now;
      return !was_live;
    }
    ended_.erase(id);
    serial = ++next_serial_;
    held_.emplace(id, Held{std::move(wait), std::move(respond), now + hold_, serial, nullptr});
  }
  // Made without mu_: a client already gone runs the callback here and now.
  // Declared before the lock, so that when the wait was answered or dropped
  // meanwhile it is destroyed without mu_.
  auto gone = std::make_unique<std::stop_callback<Drop>>(abandoned, Drop{this, id, serial});
  std::lock_guard lock(mu_);
  const auto it = held_.find(id);
  // While mu_ was free, another Begin may have put a new wait under the same id: if this call made
  // serial 7 and the table now has 8, the callback must not be attached to 8.
  if (it != held_.end() && it->second.serial == serial) it->second.gone = std::move(gone);
  return !was_live;
}

void ScreenWaits::drop(std::string device_id, uint64_t serial) {
  std::optional<Held> dropped;
  std::lock_guard lock(mu_);
  const auto it = held_.find(device_id);
  // A late callback of a replaced wait must leave its successor alone.
  if (it == held_.end() || it->second.serial != serial) return;
  dropped = std::move(it->second);
  held_.erase(it);
  ended_[device_id] = clock_.SteadyNow();
}

std::vector<WaitingScreen> ScreenWaits::Take(const Decide& decide, Outbox& out) {
  std::vector<Held> taken;
  std::vector<WaitingScreen> waits;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.SteadyNow();
  for (auto it = held_.begin(); it != held_.end();) {
    std::optional<http::Response> reply = decide(it->second.wait);
    if (!reply) {
      ++it;
      continue;
    }
    out.Add(std::move(it->second.respond), std::move(*reply));
    waits.push_back(it->second.wait);
    // Written before the erase, which invalidates the iterator and its key.
    ended_[it->first] = now;
    taken.push_back(std::move(it->second));
    it = held_.erase(it);
  }
  return waits;
}

// With a hold of 50 s and a grace of 20 s, a wait begun at 0 is answered by a call at 50 and its
// screen reported by a call at 70, unless a new wait has taken it out of ended_.
ScreenWaits::Expired ScreenWaits::Expire(Outbox& out) {
  std::vector<Held> taken;
  Expired result;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.SteadyNow();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    out.Add(std::move(it->second.respond), waitReply(std::nullopt));
    result.ended.push_back(it->second.wait);
    ended_[it->first] = now;
    taken.push_back(std::move(it->second));
    it = held_.erase(it);
  }
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (now - it->second < grace_) {
      ++it;
      continue;
    }
    result.not_live.push_back(it->first);
    it = ended_.erase(it);
  }
  return result;
}

// Uses the same sums as Expire's two loops, so a call to Expire at exactly this time finds work.
// Both maps empty gives nullopt.
std::optional<ScreenWaits::TimePoint> ScreenWaits::NextDeadline() const {
  std::optional<TimePoint> next;
  const auto consider = [&next](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  std::lock_guard lock(mu_);
  for (const auto& [id, held] : held_) consider(held.deadline);
  for (const auto& [id, when] : ended_) consider(when + grace_);
  return next;
}

void ScreenWaits::Stop(Outbox& out) {
  std::map<std::string, Held> taken;
  std::lock_guard lock(mu_);
  stopped_ = true;
  const TimePoint now = clock_.SteadyNow();
  for (auto& [id, held] : held_) {
    out.Add(std::move(held.respond), waitReply(std::nullopt));
    ended_[id] = now;
  }
  taken.swap(held_);
}

bool ScreenWaits::Live(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  return liveLocked(device_id, clock_.SteadyNow());
}

std::set<std::string> ScreenWaits::LiveScreens() const {
  std::set<std::string> live;
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.SteadyNow();
  for (const auto& [id, held] : held_) live.insert(id);
  for (const auto& [id, when] : ended_) {
    // Entries past their grace stay in ended_ until Expire runs, so they are filtered out here.
    if (now - when < grace_) live.insert(id);
  }
  return live;
}

}  // namespace signage
