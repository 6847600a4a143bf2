#include "signage/platform/subprocess.h"

#include <gtest/gtest.h>

#include <string>

namespace signage {
namespace {

using std::chrono::seconds;

// The supervisor's whole use of a child: its lines, its input's end as the
// request to stop, its exit code, and a hard end.
TEST(SubprocessTest, PassesLinesStopsOnInputEndAndKills) {
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
      "/bin/sh", {"-c", "echo \"one $SUPERVISED_TEST\"; echo two >&2; cat >/dev/null; exit 3"},
      {{"SUPERVISED_TEST", "0.3.0"}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->ReadLine(), "one 0.3.0");
  EXPECT_EQ((*child)->ReadLine(), "two");
  EXPECT_EQ((*child)->Wait(std::chrono::milliseconds(50)), std::nullopt);
  (*child)->CloseInput();
  EXPECT_EQ((*child)->Wait(seconds(30)), 3);
  EXPECT_EQ((*child)->ReadLine(), std::nullopt);

  Result<std::unique_ptr<Subprocess>> stuck = Subprocess::Start("/bin/sh", {"-c", "sleep 600"}, {});
  ASSERT_TRUE(stuck);
  (*stuck)->Kill();
  EXPECT_EQ((*stuck)->Wait(seconds(30)), 128 + 9);

  Result<std::unique_ptr<Subprocess>> missing = Subprocess::Start("/no/such/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("start /no/such/program: "), std::string::npos);
}

}  // namespace
}  // namespace signage
