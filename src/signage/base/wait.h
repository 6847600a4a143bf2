// Waiting with a stop: the one seam through which the system's background
// loops (the player's sync loop, the server's weather task) pass time, so
// that tests can run their schedules without real sleeps.
//
// A Waiter is passed in by whoever starts the loop: waitFor in the program,
// a fake in tests that records the waits and moves a fake clock. waitFor
// keeps no state and may be called from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace signage {

// Waits for d, or until stop fires; false when stop fired (also when it had
// fired before the call), true when the time passed. A d of zero or less
// returns at once.
using Waiter = std::function<bool(std::stop_token stop, std::chrono::milliseconds d)>;

// The real waiter: a condition variable wait that only stop interrupts.
bool waitFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace signage
