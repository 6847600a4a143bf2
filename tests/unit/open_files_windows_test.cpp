// The open-file limit seam on Windows (run under Wine): there is no such
// limit, so nothing is raised and nothing fails.
#include "signage/platform/open_files.h"

#include <gtest/gtest.h>

namespace signage {
namespace {

TEST(OpenFileLimitWindowsTest, HasNoLimitToRaise) {
  const OpenFileLimit limit = raiseOpenFileLimit();
  EXPECT_FALSE(limit.limited);
  EXPECT_EQ(limit.failure, "");
}

}  // namespace
}  // namespace signage
