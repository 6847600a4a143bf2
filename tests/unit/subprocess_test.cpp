#include "signage/platform/subprocess.h"

#include <gtest/gtest.h>

#include <string>

namespace signage {
namespace {

using std::chrono::seconds;

#ifdef _WIN32
// cmd.exe's "more" copies its input to its end.
const std::filesystem::path kShell = "C:\\windows\\system32\\cmd.exe";
const std::vector<std::string> kTalks = {
    "/c", "echo one %SUPERVISED_TEST%& echo two 1>&2& more >nul& exit 3"};
const std::vector<std::string> kStuck = {"/c", "ping -n 600 127.0.0.1 >nul"};
constexpr int kKilled = 137;
#else
const std::filesystem::path kShell = "/bin/sh";
const std::vector<std::string> kTalks = {
    "-c", "echo \"one $SUPERVISED_TEST\"; echo two >&2; cat >/dev/null; exit 3"};
const std::vector<std::string> kStuck = {"-c", "sleep 600"};
constexpr int kKilled = 128 + 9;
#endif

// The supervisor's whole use of a child: its lines, its input's end as the
// request to stop, its exit code, and a hard end.
TEST(SubprocessTest, PassesLinesStopsOnInputEndAndKills) {
  Result<std::unique_ptr<Subprocess>> child =
      Subprocess::Start(kShell, kTalks, {{"SUPERVISED_TEST", "0.3.0"}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->ReadLine(), "one 0.3.0");
  std::optional<std::string> two = (*child)->ReadLine();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->substr(0, 3), "two");
  EXPECT_EQ((*child)->Wait(std::chrono::milliseconds(50)), std::nullopt);
  (*child)->CloseInput();
  EXPECT_EQ((*child)->Wait(seconds(30)), 3);
  EXPECT_EQ((*child)->ReadLine(), std::nullopt);

  Result<std::unique_ptr<Subprocess>> stuck = Subprocess::Start(kShell, kStuck, {});
  ASSERT_TRUE(stuck);
  (*stuck)->Kill();
  EXPECT_EQ((*stuck)->Wait(seconds(30)), kKilled);

  Result<std::unique_ptr<Subprocess>> missing = Subprocess::Start("/no/such/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("start "), std::string::npos);
}

}  // namespace
}  // namespace signage
