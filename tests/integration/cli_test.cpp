// The command line as an operator meets it: the built executable is run as a
// child process with its standard streams captured, in a fresh working
// directory so that the default "./data" can never touch the source tree.
#include "signage/app/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "signage/app/flags.h"
#include "signage/base/log.h"
#include "signage/model/release.h"
#include "signage/store/store.h"
#include "tests/loopback_server.h"
#include "tests/process_runner.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cli_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// True when text is exactly one log line: "YYYY/MM/DD HH:MM:SS " + message
// and a line feed.
::testing::AssertionResult isLogLine(const std::string& text, const std::string& message) {
  static const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  if (text.size() < 20 || !std::regex_match(text.substr(0, 20), kStamp) ||
      text.substr(20) != message + "\n") {
    return ::testing::AssertionFailure()
           << "\"" << text << "\" is not the log line of \"" << message << "\"";
  }
  return ::testing::AssertionSuccess();
}

class CliTest : public ::testing::Test {
 protected:
  // Runs in the scratch working directory, with no input.
  Outcome run(const std::vector<std::string>& args, std::string input = "") {
    return runDirectory(args, {.input = std::move(input), .cwd = cwd_.path(), .env = {}});
  }
  // Nothing may have been created in the working directory (no ./data).
  void expectCwdUntouched() { EXPECT_TRUE(fs::is_empty(cwd_.path())); }

  TempDir cwd_;
};

TEST_F(CliTest, NoArgumentsLogsTheUsageAndFails) {
  const Outcome o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(isLogLine(o.err, kUsageError));
  expectCwdUntouched();
}

TEST_F(CliTest, LogLineIsStampedInUtcWhateverTheLocalZone) {
  // A zone far from UTC with a non-whole-hour offset: a local stamp would differ.
  const auto stampNow = [] {
    return FormatLogLine(Time::FromSystem(std::chrono::system_clock::now()), "").substr(0, 19);
  };
  const std::string before = stampNow();
  const Outcome o =
      runDirectory({"Version"}, {.input = "", .cwd = cwd_.path(), .env = {"TZ=Asia/Kathmandu"}});
  const std::string after = stampNow();
  ASSERT_TRUE(isLogLine(o.err, "unknown command"));
  const std::string stamp = o.err.substr(0, 19);
  // Fixed-width stamps order like the times they show.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST_F(CliTest, VersionPrintsAndIgnoresEverythingAfterIt) {
  const std::vector<std::vector<std::string>> kCases = {
      // Flags are not parsed for version, not even malformed ones.
      {"version"},
      {"version", "-nope"},
      {"version", "-h"},
      {"version", "extra", "--data"},
      {"version", "-data"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "0.1.0\n");
    EXPECT_EQ(o.err, "");
  }
  expectCwdUntouched();
}

TEST_F(CliTest, UnknownCommandWords) {
  const std::vector<std::vector<std::string>> kCases = {
      // The command word is case-sensitive.
      {"Version"},
      {"SERVE"},
      {""},
      // The command must come first; a leading flag is taken as the word.
      {"-data", "d", "serve"},
      {"-h"},
      {"--help"},
      // Flags end at the first non-flag or after "--"; the rest is ignored.
      {"bogus", "word", "-nope"},
      {"bogus", "--", "-nope"},
      {"bogus", "-data", "d", "x"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(isLogLine(o.err, "unknown command"));
  }
  expectCwdUntouched();
}

TEST_F(CliTest, FlagErrorsPrintMessageAndUsageThenLogTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case kCases[] = {
      // A bad flag is reported before the unknown command word.
      {{"bogus", "-nope"}, "flag provided but not defined: -nope"},
      {{"Version", "--x=1"}, "flag provided but not defined: -x"},
      {{"serve", "-data"}, "flag needs an argument: -data"},
      {{"reset-admin", "-data", "d", "-listen"}, "flag needs an argument: -listen"},
      {{"player", "---x"}, "bad flag syntax: ---x"},
      {{"pair", "-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    const std::string head = c.message + "\n" + UsageText(c.args[0]);
    ASSERT_EQ(o.err.substr(0, head.size()), head);
    EXPECT_TRUE(isLogLine(o.err.substr(head.size()), c.message));
  }
  expectCwdUntouched();
}

TEST_F(CliTest, HelpAfterTheCommandPrintsUsageAndFails) {
  const std::vector<std::vector<std::string>> kCases = {
      {"serve", "-h"},
      {"player", "--help"},
      {"service", "-help"},
      {"pair", "--h"},
      {"reset-admin", "-data", "d", "-h"},
      {"bogus", "-h"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    const std::string usage = UsageText(args[0]);
    ASSERT_EQ(o.err.substr(0, usage.size()), usage);
    EXPECT_TRUE(isLogLine(o.err.substr(usage.size()), "flag: help requested"));
  }
  // The player commands show their own listen default.
  EXPECT_NE(run({"player", "-h"}).err.find("(default \"127.0.0.1:8765\")"), std::string::npos);
  EXPECT_NE(run({"service", "-h"}).err.find("(default \"127.0.0.1:8765\")"), std::string::npos);
  EXPECT_NE(run({"serve", "-h"}).err.find("(default \"127.0.0.1:9870\")"), std::string::npos);
  expectCwdUntouched();
}

// The server named here is a loopback port nobody serves, so that no test can
// reach beyond this machine.
TEST_F(CliTest, PairWithoutLineFeedFailsWithEofAndSendsNothing) {
  TempDir data;
  for (const std::string input : {"", "CODE", "  ABCD-1234  "}) {
    SCOPED_TRACE("input=\"" + input + "\"");
    const Outcome o =
        run({"pair", "-data", data.path().string(), "-server", "http://127.0.0.1:9"}, input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "One-time pairing code: ");
    EXPECT_TRUE(isLogLine(o.err, "EOF"));
  }
  EXPECT_FALSE(fs::exists(data.path() / "player.json"));
}

TEST_F(CliTest, PairReadsOneLineAndHandsItOn) {
  // A loopback server that refuses every code and keeps what it was sent.
  std::mutex mu;
  std::vector<std::string> bodies;
  test::LoopbackServer central([&](const http::Request& r) {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    return http::textResponse(403,
                              R"({"error":"Pairing code is invalid, expired, or already used."})");
  });
  TempDir data;
  struct Case {
    std::string input;
    std::string code;  // as the server receives it
  };
  // A line longer than any read buffer is read whole, and only the first line.
  const std::string long_code(10000, 'A');
  const Case kCases[] = {
      {"  CODE\r\n", "CODE"},
      {"CODE\nsecond line without feed", "CODE"},
      {long_code + "\r\n", long_code},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("input size " + std::to_string(c.input.size()));
    const std::size_t before = [&] {
      std::lock_guard lock(mu);
      return bodies.size();
    }();
    const Outcome o =
        run({"pair", "-data", data.path().string(), "-server", central.origin()}, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "One-time pairing code: ");
    EXPECT_TRUE(isLogLine(o.err, "server returned HTTP 403"));
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back(), R"({"code":")" + c.code + R"("})");
  }
  EXPECT_FALSE(fs::exists(data.path() / "player.json"));
}

TEST_F(CliTest, InterruptAtThePairingPromptEndsTheWait) {
  TempDir data;
  RunOptions held;
  held.hold_input = true;
  std::unique_ptr<ChildProcess> pair = ChildProcess::Start(
      {"pair", "-data", data.path().string(), "-server", "http://127.0.0.1:9"}, held);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->pumpUntil([&] { return pair->out() == "One-time pairing code: "; },
                              ChildProcess::Clock::now() + std::chrono::seconds(10)));
  pair->signal(SIGINT);
  EXPECT_EQ(pair->wait(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(isLogLine(pair->err(), "interrupted"));
  EXPECT_FALSE(fs::exists(data.path() / "player.json"));
}

TEST_F(CliTest, ResetAdminOnEmptyDataDirectoryCreatesStateAndKey) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const Outcome o = run({"reset-admin", "-data", data.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Administrator reset. Start the server and use the protected setup-key.txt file to "
            "create a new account.\n"
            "Authenticator codes turned off and passkeys removed.\n");
  EXPECT_EQ(o.err, "");

  const std::string key = readAll(data / "setup-key.txt");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << key;
  struct stat st {};
  ASSERT_EQ(::stat((data / "setup-key.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(fs::exists(data / "state.json"));
  Result<std::unique_ptr<Store>> store = OpenStore(data);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const std::shared_ptr<const State> state = (*store)->View();
  EXPECT_EQ(state->schema, 1);
  EXPECT_FALSE(state->admin.has_value());
  ASSERT_TRUE(state->buildings.has_value());
  EXPECT_EQ(state->buildings->size(), 1u);
  expectCwdUntouched();
}

// The second factors go with the owner: the file is removed.
TEST_F(CliTest, ResetAdminClearsTheOwnerAndReplacesTheKey) {
  TempDir data;
  {
    Result<std::unique_ptr<Store>> store = OpenStore(data.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->Update([](State& s) -> Status {
      s.admin = Admin{.username = "owner", .salt = "00", .hash = "11"};
      return {};
    }));
  }
  std::ofstream(data.path() / "setup-key.txt") << "old";
  std::ofstream(data.path() / "second-factor.json")
      << R"({"owner":"x","totp":{"secret":"00","lastStep":1,"recoveryHashes":[]},"passkeys":[]})";

  const Outcome o = run({"reset-admin", "-data", data.path().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(data.path() / "second-factor.json"));

  const std::string key = readAll(data.path() / "setup-key.txt");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << key;
  Result<std::unique_ptr<Store>> store = OpenStore(data.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_FALSE((*store)->View()->admin.has_value());
  ASSERT_TRUE((*store)->View()->buildings.has_value());
  EXPECT_EQ((*store)->View()->buildings->size(), 1u);
}

TEST_F(CliTest, ResetAdminReportsAnUnreadableStateAndLeavesItAlone) {
  TempDir data;
  std::ofstream(data.path() / "state.json") << "{not json";
  const Outcome o = run({"reset-admin", "-data", data.path().string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("read state (preserved on disk): "), std::string::npos) << o.err;
  EXPECT_EQ(readAll(data.path() / "state.json"), "{not json");
  EXPECT_FALSE(fs::exists(data.path() / "setup-key.txt"));
}

// A serve that is refused before it begins says why in one line, with no
// other line (such as the open-file limit) before it.
TEST_F(CliTest, ReleaseNeedsABuildWithAReleaseKeyAndItsTwoFiles) {
  if (!PinnedReleaseKeyPem().empty()) GTEST_SKIP() << "built with a release key";
  Outcome o = run({"release", "m.manifest", "f.exe"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(isLogLine(o.err, "this build has no release key")) << o.err;
  o = run({"release", "m.manifest"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(isLogLine(o.err, "usage: release [-data DIR] MANIFEST FILE")) << o.err;
  expectCwdUntouched();
}

TEST_F(CliTest, ServeRefusedEarlyLogsOnlyItsError) {
  struct Case {
    std::string name;
    std::string state;  // written to state.json; empty: none
    std::string public_url;
    std::string message;  // the start of the one line's message
  };
  const Case kCases[] = {
      {"public URL", "", "http://directory.example.org",
       "public URL must use HTTPS (HTTP allowed only on loopback)"},
      {"unreadable state", "{not json", "http://127.0.0.1:9870", "read state (preserved on disk): "},
      {"unsupported schema", R"({"schema":2})", "http://127.0.0.1:9870",
       "unsupported state schema 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (!c.state.empty()) std::ofstream(data.path() / "state.json") << c.state;
    const Outcome o = run({"serve", "-data", data.path().string(), "-listen", "127.0.0.1:0",
                           "-public-url", c.public_url});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ASSERT_GT(o.err.size(), 20u);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.substr(20, c.message.size()), c.message) << o.err;
  }
}

}  // namespace
}  // namespace signage
