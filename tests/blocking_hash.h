// BlockingHash: a password hash for tests of what waits behind hashing. Until
// armed it is the real hash with one iteration; once armed, every call counts
// itself as entered and blocks until the test releases it or the hasher
// stops it, then returns the one-iteration hash. Arming again, while no call
// is blocked, blocks the calls that follow until the next release.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/server/password_hasher.h"

namespace signage::test {

class BlockingHash {
 public:
  // The hash to hand to PasswordHasherOptions::hash; this object
  // must outlive every call of it.
  HashFunction Function();

  // Blocks the calls from now on, and counts their entries afresh.
  void Arm();

  void Release();

  // Waits until n calls have entered since Arm; false after 10 seconds.
  bool WaitEntered(int n);

  // The most calls that were blocked at the same time.
  int MostAtOnce();

 private:
  std::string Run(std::string_view password, std::string_view salt, std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Protected by mu_.
  bool armed_ = false;
  bool released_ = false;
  int entered_ = 0;
  int inside_ = 0;
  int most_ = 0;
};

}  // namespace signage::test
