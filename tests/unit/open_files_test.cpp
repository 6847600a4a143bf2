// The open-file limit seam on the platform at hand (POSIX, or Windows under
// Wine, which has no such limit), and the start log line that names it.
#include "signage/platform/open_files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <string>

namespace signage {
namespace {

TEST(OpenFileLimitTest, DescribesTheLimitInEffect) {
  constexpr uint64_t kUnlimited = OpenFileLimit::kUnlimited;
  struct Case {
    OpenFileLimit limit;
    std::string want;
  };
  // limited, before, now, hard, failure
  const Case kCases[] = {
      {{true, 65536, 65536, 65536, ""}, "Open-file limit: 65536"},
      {{true, 1024, 524288, 524288, ""}, "Open-file limit: 524288 (raised from 1024)"},
      {{true, 1024, 1024, 524288, "Operation not permitted"},
       "Open-file limit: 1024 (raising it to 524288 failed: Operation not permitted)"},
      {{true, 1024, kUnlimited, kUnlimited, ""}, "Open-file limit: unlimited (raised from 1024)"},
      {{true, kUnlimited, kUnlimited, kUnlimited, ""}, "Open-file limit: unlimited"},
      {{true, 0, 0, 0, "Bad address"}, "Open-file limit: unknown (reading it failed: Bad address)"},
      {{false, 0, 0, 0, ""}, "Open-file limit: none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describeOpenFileLimit(c.limit), c.want);
  }
}

#ifdef _WIN32
TEST(OpenFileLimitTest, WindowsHasNoLimitToRaise) {
  const OpenFileLimit limit = raiseOpenFileLimit();
  EXPECT_FALSE(limit.limited);
  EXPECT_EQ(limit.failure, "");
}
#else
// Started below its hard limit, as a service manager or a shell commonly
// starts a program, the process ends up at the hard limit; a second call
// finds nothing left to raise.
TEST(OpenFileLimitTest, RaisesTheSoftLimitToTheHardLimit) {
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
#endif

}  // namespace
}  // namespace signage
