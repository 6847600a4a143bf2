// The start log line that names the open-file limit. Raising the limit is in
// open_files_posix_test and open_files_windows_test.
#include "signage/platform/open_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace signage {
namespace {

TEST(OpenFileLimitTest, DescribesTheLimitInEffect) {
  constexpr uint64_t kUnlimited = OpenFileLimit::kUnlimited;
  // Plain fields, the OpenFileLimit made in the loop: a static table of
  // records holding std::string draws GCC 12's false -Wmaybe-uninitialized
  // in the Windows build.
  struct Case {
    bool limited;
    uint64_t before, now, hard;
    const char* failure;
    std::string_view want;
  };
  const Case kCases[] = {
      {true, 65536, 65536, 65536, "", "Open-file limit: 65536"},
      {true, 1024, 524288, 524288, "", "Open-file limit: 524288 (raised from 1024)"},
      {true, 1024, 1024, 524288, "Operation not permitted",
       "Open-file limit: 1024 (raising it to 524288 failed: Operation not permitted)"},
      {true, 1024, kUnlimited, kUnlimited, "", "Open-file limit: unlimited (raised from 1024)"},
      {true, kUnlimited, kUnlimited, kUnlimited, "", "Open-file limit: unlimited"},
      {true, 0, 0, 0, "Bad address", "Open-file limit: unknown (reading it failed: Bad address)"},
      {false, 0, 0, 0, "", "Open-file limit: none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    OpenFileLimit limit;
    limit.limited = c.limited;
    limit.before = c.before;
    limit.now = c.now;
    limit.hard = c.hard;
    limit.failure = c.failure;
    EXPECT_EQ(describeOpenFileLimit(limit), c.want);
  }
}

}  // namespace
}  // namespace signage
