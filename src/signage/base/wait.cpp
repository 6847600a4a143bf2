#include "signage/base/wait.h"

#include <condition_variable>
#include <mutex>

namespace signage {

bool waitFor(std::stop_token stop, std::chrono::milliseconds d) {
  // Nothing else ever notifies this variable: only the stop request (through
  // the stop token's callback) or the time-out ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace signage
