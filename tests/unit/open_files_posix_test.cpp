// The open-file limit seam on POSIX: the soft limit is raised to the hard
// limit.
#include "signage/platform/open_files.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

namespace signage {
namespace {

// Started below its hard limit, as a service manager or a shell commonly
// starts a program, the process ends up at the hard limit; a second call
// finds nothing left to raise.
TEST(OpenFileLimitPosixTest, RaisesTheSoftLimitToTheHardLimit) {
  rlimit started{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
  ASSERT_GT(started.rlim_max, 256u) << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = started;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const OpenFileLimit raised = raiseOpenFileLimit();
  EXPECT_TRUE(raised.limited);
  EXPECT_EQ(raised.failure, "");
  EXPECT_EQ(raised.before, 256u);
  EXPECT_EQ(raised.now, started.rlim_max);
  EXPECT_EQ(raised.hard, started.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, started.rlim_max);
  EXPECT_EQ(now.rlim_max, started.rlim_max);

  const OpenFileLimit again = raiseOpenFileLimit();
  EXPECT_EQ(again.before, started.rlim_max);
  EXPECT_EQ(again.now, started.rlim_max);
  EXPECT_EQ(describeOpenFileLimit(again), "Open-file limit: " + std::to_string(started.rlim_max));

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
}

}  // namespace
}  // namespace signage
