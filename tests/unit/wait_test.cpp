// The real waiter: it returns false as soon as the stop fires, whether before
// the call or during a long wait, and true once the time has passed.
#include "signage/base/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace signage {
namespace {

using namespace std::chrono_literals;

TEST(WaitForTest, ReturnsFalseOnceStopFires) {
  {  // Already stopped: no wait at all.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(waitFor(stop.get_token(), std::chrono::hours(1)));
  }
  {  // Stopped from another thread while waiting an hour.
    std::stop_source stop;
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(waitFor(stop.get_token(), std::chrono::hours(1)));
    stopper.join();
  }
  {  // Elapsed without a stop; a zero or negative wait returns at once.
    std::stop_source stop;
    EXPECT_TRUE(waitFor(stop.get_token(), -1ms));
    EXPECT_TRUE(waitFor(stop.get_token(), 0ms));
    EXPECT_TRUE(waitFor(stop.get_token(), 1ms));
  }
}

}  // namespace
}  // namespace signage
