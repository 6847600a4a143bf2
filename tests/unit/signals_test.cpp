// The stop-signal seam on the platform at hand (POSIX, or Windows under
// Wine): one scope at a time, and no stop without a request. The requests
// themselves are raised in signals_posix_test.
#include "signage/platform/signals.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace signage {
namespace {

TEST(StopSignalScopeTest, OneScopeAtATimeAndNoStopWithoutARequest) {
  std::stop_source first_stop;
  std::stop_source second_stop;
  {
    auto first = StopSignalScope::Start(first_stop);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = StopSignalScope::Start(second_stop);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), ErrorCode::kConflict);
  }
  EXPECT_FALSE(first_stop.stop_requested());
  {
    auto again = StopSignalScope::Start(second_stop);
    ASSERT_TRUE(again.has_value()) << again.error().message();
  }
  EXPECT_FALSE(second_stop.stop_requested());
}

}  // namespace
}  // namespace signage
