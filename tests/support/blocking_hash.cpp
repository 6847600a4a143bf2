/*
 * A password hash that tests can stall: while armed, a call parks in Run until Release or its stop
 * token lets it go on to hash, and the counters show how many calls came in and how many
 * overlapped.
 */
#include "tests/blocking_hash.h"

#include <algorithm>

namespace signage::test {

HashFunction BlockingHash::Function() {
  return [this](std::string_view password, std::string_view salt, std::stop_token stop) {
    return Run(password, salt, stop);
  };
}

void BlockingHash::Arm() {
  std::lock_guard lock(mu_);
  armed_ = true;
  released_ = false;
  entered_ = 0;
}

void BlockingHash::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool BlockingHash::WaitEntered(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
}

int BlockingHash::MostAtOnce() {
  std::lock_guard lock(mu_);
  return most_;
}

std::string BlockingHash::Run(std::string_view password, std::string_view salt,
                              std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    if (armed_) {
      ++entered_;
      most_ = std::max(most_, ++inside_);
      cv_.notify_all();
      // A stop also ends this wait, and the call then still returns a hash like a released one.
      cv_.wait(lock, stop, [&] { return released_; });
      --inside_;
    }
  }
  return passwordHash(password, salt, 1);
}

}  // namespace signage::test
