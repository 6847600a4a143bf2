/*
 * Holds callbacks in a table and answers them with the cache's revision once it changes, their
 * time runs out or the table closes. Wait adds an entry at the back; Changed, Expire and Close
 * move entries into a local container under mu_ and run them after unlocking. An answer may
 * therefore call back into this class without deadlocking, and two threads can't answer the same
 * entry.
 */
#include "signage/player/page_waits.h"

#include <memory>
#include <utility>
#include <vector>

namespace signage {

PageWaits::PageWaits(const CacheFile& cache, const MonotonicClock& clock,
                     std::chrono::milliseconds hold)
    : cache_(cache), clock_(clock), hold_(hold) {}

int64_t PageWaits::revision() const {
  const std::shared_ptr<const PlayerCache> held = cache_.Current();
  return held->snapshot ? held->snapshot->revision : 0;
}

void PageWaits::Wait(int64_t revision, std::stop_token abandoned, Answer answer) {
  int64_t now_held = 0;
  {
    // The revision is compared under mu_, so a change that lands after the
    // comparison finds the entry in the table and answers it.
    std::lock_guard lock(mu_);
    now_held = this->revision();
    if (!closed_ && now_held == revision) {
      // The clock is read under mu_ and hold_ is the same for each entry, so appending keeps held_
      // in deadline order.
      held_.push_back(Entry{clock_.SteadyNow() + hold_, std::move(abandoned), std::move(answer)});
      return;
    }
  }
  answer(now_held);
}

void PageWaits::Changed() {
  std::deque<Entry> due;
  int64_t now_held = 0;
  {
    std::lock_guard lock(mu_);
    due.swap(held_);
    now_held = revision();
  }
  for (Entry& e : due) e.answer(now_held);
}

std::chrono::milliseconds PageWaits::Expire() {
  std::vector<Entry> due;
  int64_t now_held = 0;
  std::chrono::milliseconds next = hold_;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.SteadyNow();
    std::deque<Entry> kept;
    for (Entry& e : held_) {
      if (e.deadline <= now || e.abandoned.stop_requested()) {
        due.push_back(std::move(e));
      } else {
        kept.push_back(std::move(e));
      }
    }
    held_.swap(kept);
    if (!held_.empty()) {
      // Rounded up so that the caller doesn't wake before the deadline: 1.2 ms left gives 2 ms,
      // where truncation would give 1.
      next = std::chrono::ceil<std::chrono::milliseconds>(held_.front().deadline - now);
    }
    if (!due.empty()) now_held = revision();
  }
  for (Entry& e : due) e.answer(now_held);
  return next;
}

void PageWaits::Close() {
  std::deque<Entry> due;
  int64_t now_held = 0;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section as the swap, so a concurrent Wait either lands in due or sees
    // closed_ and answers itself.
    closed_ = true;
    due.swap(held_);
    now_held = revision();
  }
  for (Entry& e : due) e.answer(now_held);
}

std::size_t PageWaits::Held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace signage
