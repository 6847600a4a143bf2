// PageWaits: the display page's held GET /api/wait requests. Each waits for
// the cache to change and is then told the revision the cache holds, so the
// page fetches a new directory as soon as the sync has stored it rather than
// at its next poll. A held request costs an entry here, never a thread: the
// local service hands in how to answer it and returns.
//
// The Player owns one: the cache's update observer calls Changed, a loop of
// the player's calls Expire at each hold's end and Close at the stop.
//
// Thread safety: every method may be called from any thread. mu_ guards the
// table; the cache's revision is read under it (so mu_ comes before the
// cache's own lock), and the answers are given after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "signage/base/time.h"
#include "signage/player/cache.h"

namespace signage {

class PageWaits {
 public:
  // Gives a wait its answer: the revision the cache holds, 0 when none.
  // Called once, on whichever thread ends the wait.
  using Answer = std::function<void(int64_t revision)>;

  // cache and clock are not owned and outlive the waits; hold is how long a
  // wait is held at most, measured on clock.
  PageWaits(const CacheFile& cache, const MonotonicClock& clock, std::chrono::milliseconds hold);

  // Answers at once when the cache's revision is not revision, or the waits
  // are closed; otherwise holds answer until Changed, the hold's end (see
  // Expire) or Close. A wait whose abandoned token fires (its client has
  // gone) is answered, into the void, at the next Expire.
  void Wait(int64_t revision, std::stop_token abandoned, Answer answer);

  // Answers every held wait: the cache has changed.
  void Changed();

  // Answers the waits whose hold has ended or whose client has gone, and
  // returns the time until the next hold ends (a whole hold when none is
  // held), which is when Expire is next due: no wait that comes meanwhile
  // ends sooner.
  std::chrono::milliseconds Expire();

  // Answers every held wait, and from now on every new one at once.
  void Close();

  // How many waits are held.
  std::size_t Held() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    std::stop_token abandoned;
    Answer answer;
  };

  // The cache's revision; read under mu_.
  int64_t revision() const;

  // Constant after construction.
  const CacheFile& cache_;
  const MonotonicClock& clock_;
  const std::chrono::milliseconds hold_;

  mutable std::mutex mu_;
  // Protected by mu_.
  std::deque<Entry> held_;  // oldest first, which is also by deadline
  bool closed_ = false;
};

}  // namespace signage
