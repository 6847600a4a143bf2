// The update supervisor with real processes: a kept version (a copy of the
// built executable, signed with a key made by the release scripts) proves
// itself as a child and keeps running; a kept version that exits at start is
// undone, the one before it runs again and reports why. The child's clock
// cannot be stepped from here, so the test waits for what it does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "signage/http/json_reply.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/player/update_record.h"
#include "signage/player/update_supervisor.h"
#include "tests/http_client.h"
#include "tests/loopback_server.h"
#include "tests/process_runner.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class UpdateSwitchTest : public testing::Test {
 protected:
  void SetUp() override {
    const Outcome made = runScript("release-key.sh", {keys_.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    key_ = ParseReleaseKey(readAll(keys_ / "release-public.pem")).value();
    const PlayerConfig config{server_.origin(), "d1", std::string(64, 'a')};
    ASSERT_TRUE(atomicWrite(data_ / "player.json", WriteJson(config).value(), kOwnerOnly));
  }

  static Outcome runScript(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string(DIRECTORY_SOURCE_DIR) + "/scripts/" + script};
    all.insert(all.end(), args.begin(), args.end());
    std::unique_ptr<ChildProcess> child = ChildProcess::StartProgram("/bin/bash", all, {});
    if (!child) return {};
    const std::optional<int> status = child->wait(60s);
    return {status.value_or(-1), child->out(), child->err()};
  }

  // Keeps bytes as version, signed for this platform, as the update task does.
  void keep(const std::string& version, const std::string& bytes) {
    const fs::path dir = VersionDir(data_, version);
    const fs::path exe = dir / PlayerExeName();
    ASSERT_TRUE(atomicWrite(exe, bytes, fs::perms::owner_all));
    const Outcome signed_ = runScript("sign-release.sh", {(keys_ / "release-private.pem").string(),
                                                          exe.string(), version, ThisPlatform()});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    fs::rename(dir / (PlayerExeName() + ".manifest"), dir / "manifest.json");
  }

  void trial(const std::string& current, const std::string& previous) {
    UpdateRecord r;
    r.current = current;
    r.previous = previous;
    r.step = kUpdateTrial;
    ASSERT_TRUE(SaveUpdateRecord(data_, r));
  }

  // The record, or an empty one while a writer is mid-way (never: writes are
  // atomic) or the file cannot be read.
  UpdateRecord record() const {
    Result<UpdateRecord> r = LoadUpdateRecord(data_);
    return r ? *r : UpdateRecord{};
  }

  void supervise() {
    SupervisorOptions o;
    o.dir = data_;
    o.listen = "127.0.0.1:" + std::to_string(port_);
    o.key = key_;
    o.run_here = [this](std::stop_token, bool&) {
      ran_here_ = true;
      return Status{};
    };
    supervisor_ = std::jthread([this, o](std::stop_token stop) { result_ = superviseUpdates(stop, o); });
  }

  // The page's heartbeat, as the display page sends it.
  bool heartbeat() {
    test::HttpClient page(port_, 2s);
    Result<test::HttpReply> r = page.postJson("/api/heartbeat", std::string(R"({"revision":0})"),
                                        {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
    return r && r->status == 200;
  }

  std::vector<std::string> checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

  TempDir tmp_;
  const fs::path keys_ = tmp_.path() / "keys";
  const fs::path data_ = tmp_.path() / "player";
  const uint16_t port_ = freePort();
  std::mutex mu_;
  std::vector<std::string> checks_;  // the update checks' bodies; guarded by mu_
  test::LoopbackServer server_{[this](const http::Request& req) {
    if (req.path != "/api/player/update") return http::problem(503, "Sync unavailable.");
    std::lock_guard lock(mu_);
    checks_.push_back(req.body);
    return http::jsonOut(200, UpdateCheckReply{std::nullopt, 300});
  }};
  std::optional<ReleaseKey> key_;
  std::atomic<bool> ran_here_{false};
  Status result_;
  std::jthread supervisor_;
};

TEST_F(UpdateSwitchTest, ANewVersionProvesItselfAndKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(keep("0.3.0", readAll(DIRECTORY_EXE)));
  ASSERT_NO_FATAL_FAILURE(trial("0.3.0", ""));
  supervise();
  // The child serves the page and checks in; then its page draws.
  ASSERT_TRUE(eventually([&] { return heartbeat(); }));
  ASSERT_TRUE(eventually([&] { return record().step.empty(); }));
  EXPECT_EQ(record().current, "0.3.0");
  ASSERT_TRUE(eventually([&] {
    for (const std::string& body : checks()) {
      if (body.find(R"("result":"installed")") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(record().trial_starts, 0);
  supervisor_.request_stop();
  supervisor_.join();
  EXPECT_TRUE(result_) << result_.error().message();
  EXPECT_FALSE(ran_here_);
}

TEST_F(UpdateSwitchTest, ANewVersionThatExitsAtStartIsUndoneAndTheOldOneSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(keep("0.3.0", readAll(DIRECTORY_EXE)));
  ASSERT_NO_FATAL_FAILURE(keep("0.4.0", "#!/bin/sh\nexit 3\n"));
  ASSERT_NO_FATAL_FAILURE(trial("0.4.0", "0.3.0"));
  supervise();
  ASSERT_TRUE(eventually([&] { return record().current == "0.3.0"; }));
  EXPECT_EQ(record().failed, std::vector<std::string>{"0.4.0"});
  // 0.3.0 runs again and reports the failure with its next check.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& body : checks()) {
      if (body.find(R"("result":"restored")") != std::string::npos &&
          body.find("exit code 3") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return !record().outcome; }));
  EXPECT_TRUE(eventually([&] { return heartbeat(); }));
  supervisor_.request_stop();
  supervisor_.join();
  EXPECT_TRUE(result_);
}

}  // namespace
}  // namespace signage
