// The stop-signal seam on POSIX: SIGINT and SIGTERM raised in the process,
// and the handlers the scope installs and restores. What every platform
// shares is in signals_test.
#include "signage/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace signage {
namespace {

bool isDefault(int sig) {
  struct sigaction current {};
  EXPECT_EQ(::sigaction(sig, nullptr, &current), 0);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// Waits until the watcher thread has fired the stop; false after a generous
// bound, so a broken watcher fails the test instead of hanging it.
bool waitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, std::chrono::seconds(30), [] { return false; });
  return token.stop_requested();
}

TEST(StopSignalScopePosixTest, FirstSignalFiresStopOnceLaterOnesAreHarmless) {
  struct Case {
    int first;
    int second;
  };
  for (const Case& c : {Case{SIGTERM, SIGINT}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(testing::Message() << "first=" << c.first << " second=" << c.second);
    std::stop_source stop;
    std::atomic<int> fired{0};
    std::stop_callback on_stop(stop.get_token(), [&] { fired.fetch_add(1); });
    {
      auto scope = StopSignalScope::Start(stop);
      ASSERT_TRUE(scope.has_value()) << scope.error().message();
      EXPECT_FALSE(isDefault(SIGINT));
      EXPECT_FALSE(isDefault(SIGTERM));

      ASSERT_EQ(::raise(c.first), 0);
      ASSERT_TRUE(waitForStop(stop.get_token()));
      // Still caught after the stop: a second request must not end the process.
      EXPECT_FALSE(isDefault(c.second));
      ASSERT_EQ(::raise(c.second), 0);
      ASSERT_EQ(::raise(c.second), 0);
    }  // the watcher has drained every byte once the scope is gone
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(isDefault(SIGINT));
    EXPECT_TRUE(isDefault(SIGTERM));
  }
}

TEST(StopSignalScopePosixTest, EndingWithoutSignalLeavesStopUnfiredAndRestoresDefaults) {
  std::stop_source stop;
  {
    auto scope = StopSignalScope::Start(stop);
    ASSERT_TRUE(scope.has_value()) << scope.error().message();
  }
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_TRUE(isDefault(SIGINT));
  EXPECT_TRUE(isDefault(SIGTERM));
}

TEST(StopSignalScopePosixTest, OneScopeAtATime) {
  std::stop_source first_stop;
  std::stop_source second_stop;
  {
    auto first = StopSignalScope::Start(first_stop);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = StopSignalScope::Start(second_stop);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), ErrorCode::kConflict);
    // The refused scope must not have disturbed the live one.
    EXPECT_FALSE(isDefault(SIGTERM));
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(waitForStop(first_stop.get_token()));
  }
  EXPECT_FALSE(second_stop.stop_requested());
  auto again = StopSignalScope::Start(second_stop);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(waitForStop(second_stop.get_token()));
}

}  // namespace
}  // namespace signage
