// SyncTrigger: how the rest of the player asks the sync loop for a sync now,
// rather than at the next time its schedule names. The wait task asks when
// the server says a new directory is published, and waits for that sync to
// end; the local service asks when the page shows a revision the server has
// not yet been told of, and does not wait.
//
// The Player owns one and hands it to the sync loop (Wait, Begin, End) and
// to those who ask (Fire, SyncNow). Thread safety: every method may be called
// from any thread; mu_ is held only inside a method, never across the loop's
// wait or sync. One sync loop per trigger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "signage/base/wait.h"

namespace signage {

class SyncTrigger {
 public:
  // Asks for a sync at once: the loop's current wait ends, or, while a sync
  // runs, the loop starts another one as soon as it has ended. Never blocks.
  void Fire();
  // Fire, then blocks until a sync that began after the call has ended
  // (true), or until stop fires (false). With no loop running, only stop
  // ends it.
  bool SyncNow(std::stop_token stop);

  // The loop's side. Wait waits through wait for d, unless a sync has been
  // asked for since the last Begin, or is asked for meanwhile: then it
  // returns at once. False when stop fired, true otherwise.
  bool Wait(const Waiter& wait, std::stop_token stop, std::chrono::milliseconds d);
  // Around each sync the loop makes, whether scheduled or asked for: every
  // request made before Begin is answered by the End that follows. Begin
  // returns whether there was one.
  bool Begin();
  void End();

 private:
  std::mutex mu_;
  std::condition_variable_any ended_cv_;  // notified by End
  // Protected by mu_. Counts of requests: made; made before the latest
  // Begin; made before the Begin of the latest sync that has ended.
  uint64_t asked_ = 0;
  uint64_t begun_ = 0;
  uint64_t ended_ = 0;
  std::stop_source* waiting_ = nullptr;  // ends the loop's current wait; null between waits
};

}  // namespace signage
