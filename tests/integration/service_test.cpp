// The `service` command on Linux end to end: the built executable started
// the way the service manager starts it, with a notify socket made by the
// test, reporting READY=1, stopping on SIGTERM with STOPPING=1 and exit
// status 0, and writing its log lines into player.log instead of standard
// error. Without a notify socket it fails at once, after rotating the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signage/json/json_record.h"
#include "signage/model/model.h"
#include "signage/model/model_json.h"
#include "signage/platform/files.h"
#include "tests/http_client.h"
#include "tests/notify_socket.h"
#include "tests/process_runner.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpReply;
using test::NotifySocket;

// Bound on any start, stop or expected message; reaching it fails the test.
constexpr auto kHangGuard = 15s;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Pairs the player in dir with a server origin on which nothing listens:
// every sync fails and the player plays on.
void writePairedConfig(const fs::path& dir) {
  const std::string server = "http://127.0.0.1:" + std::to_string(freePort());
  Result<std::string> text = WriteJsonIndented(
      PlayerConfig{server, "0123456789abcdef01234567", std::string(64, 'a')}, "  ");
  ASSERT_TRUE(text);
  const Status s =
      atomicWrite(dir / "player.json", *text, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(s) << s.error().message();
}

class ServiceCommandTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> startService(const std::string& notify_socket) {
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::Start(
        {"service", "-data", data_.path().string(), "-listen", listen_},
        {.input = "", .cwd = data_.path(), .env = {"NOTIFY_SOCKET=" + notify_socket}}, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

  TempDir data_;
  const uint16_t port_ = freePort();
  const std::string listen_ = "127.0.0.1:" + std::to_string(port_);
};

TEST_F(ServiceCommandTest, ReportsReadyAndStopsOnSigterm) {
  writePairedConfig(data_.path());
  writeText(data_.path() / "player.log", "last run\n");
  NotifySocket manager((data_.path() / "notify").string());
  std::unique_ptr<ChildProcess> service = startService(manager.name());
  ASSERT_NE(service, nullptr);

  std::string seen;
  ASSERT_TRUE(manager.WaitFor("READY=1", kHangGuard, &seen)) << seen << service->err();
  // READY comes before the player listens; wait until it answers.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    HttpClient probe(port_, 2s);
    Result<HttpReply> r = probe.get("/healthz");
    if (r && r->status == 200) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the player never answered";
    std::this_thread::sleep_for(20ms);
  }

  service->signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", kHangGuard, &seen)) << seen;
  EXPECT_EQ(service->wait(kHangGuard), 0);
  EXPECT_EQ(service->err(), "");  // every log line went to player.log

  const std::string log = readAll(data_.path() / "player.log");
  EXPECT_NE(log.find(" Open-file limit: "), std::string::npos) << log;
  EXPECT_NE(log.find(" Listening on " + listen_ + "\n"), std::string::npos) << log;
  EXPECT_EQ(readAll(data_.path() / "player.log.previous"), "last run\n");
}

TEST_F(ServiceCommandTest, UnpairedPlayerEndsWithExitStatusOne) {
  NotifySocket manager((data_.path() / "notify").string());
  std::unique_ptr<ChildProcess> service = startService(manager.name());
  ASSERT_NE(service, nullptr);
  std::string seen;
  EXPECT_TRUE(manager.WaitFor("READY=1", kHangGuard, &seen)) << seen;
  EXPECT_EQ(service->wait(kHangGuard), 1);
  // The player's error is in player.log; standard error gets the final line.
  const std::string log = readAll(data_.path() / "player.log");
  EXPECT_NE(log.find("player.json"), std::string::npos) << log;
  EXPECT_NE(service->err().find(" service stopped with service-specific exit code 1\n"),
            std::string::npos)
      << service->err();
}

TEST_F(ServiceCommandTest, WithoutNotifySocketFailsAfterRotatingTheLog) {
  struct Case {
    std::string notify_socket;
    std::string want_error;
  };
  const Case kCases[] = {
      {"", "not started by the service manager: no notify socket (NOTIFY_SOCKET is not set)"},
      // An abstract socket that nobody bound.
      {"@directory-nobody-" + std::to_string(::getpid()),
       "connect to notify socket @directory-nobody-" + std::to_string(::getpid()) +
           ": connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("NOTIFY_SOCKET=" + c.notify_socket);
    writeText(data_.path() / "player.log", "last run\n");
    writeText(data_.path() / "player.log.previous", "older run\n");
    std::unique_ptr<ChildProcess> service = startService(c.notify_socket);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->wait(kHangGuard), 1);
    // One log line on standard error: "YYYY/MM/DD HH:MM:SS " and the error.
    EXPECT_EQ(service->err().size(), 20 + c.want_error.size() + 1) << service->err();
    EXPECT_NE(service->err().find(" " + c.want_error + "\n"), std::string::npos) << service->err();
    EXPECT_EQ(readAll(data_.path() / "player.log"), "");
    EXPECT_EQ(readAll(data_.path() / "player.log.previous"), "last run\n");
  }
}

}  // namespace
}  // namespace signage
