// Backups as an operator takes them: state.json copied with a plain file copy
// while `directory serve` keeps saving, and a copy moved to a fresh data
// directory and served from there. Real time is used only to wait for the
// child processes; every such wait has a bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signage/store/store.h"
#include "tests/http_client.h"
#include "tests/process_runner.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpReply;
using SteadyClock = std::chrono::steady_clock;

constexpr char kOwner[] = "owner";
constexpr char kPassword[] = "correct horse battery staple";
constexpr auto kHangGuard = 10s;

// `directory serve` on data, answering /healthz when start() returns.
class RunningServer {
 public:
  void start(const fs::path& data, const fs::path& cwd) {
    port_ = freePort();
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    std::string error;
    child_ = ChildProcess::Start({"serve", "-data", data.string(), "-listen", address},
                                 {.input = "", .cwd = cwd, .env = {}}, &error);
    ASSERT_NE(child_, nullptr) << error;
    ASSERT_TRUE(child_->waitForErr("Listening on " + address + "\n", kHangGuard)) << child_->err();
    const auto deadline = SteadyClock::now() + kHangGuard;
    for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
      HttpClient probe(port_, 2s);
      Result<HttpReply> r = probe.get("/healthz");
      if (r && r->status == 200) return;
      ASSERT_LT(SteadyClock::now(), deadline) << "no answer on " << address << "\n"
                                              << child_->err();
      std::this_thread::sleep_for(pause);
    }
  }
  uint16_t port() const { return port_; }
  std::string log() const { return child_ ? child_->err() : std::string(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

json::object stateOf(HttpClient& client) {
  Result<HttpReply> state = client.get("/api/state");
  if (!state || state->status != 200) {
    ADD_FAILURE() << "GET /api/state: " << (state ? state->body : state.error().message());
    return {};
  }
  return state->json().as_object();
}

TEST(BackupTest, CopiesTakenWhileTheServerSavesOpenOnAFreshDataDirectory) {
  TempDir tmp;
  const fs::path live = tmp.path() / "live";
  std::string seeded;
  ASSERT_TRUE(seedWithoutWeather(live, &seeded)) << seeded;
  RunningServer original;
  ASSERT_NO_FATAL_FAILURE(original.start(live, tmp.path()));

  HttpClient owner(original.port(), kHangGuard);
  {
    Status s = test::setUpOwner(owner, readAll(live / "setup-key.txt"), kOwner, kPassword);
    ASSERT_TRUE(s) << s.error().message();
  }
  Result<HttpReply> added = owner.postJson("/api/buildings", json::value{{"name", "Harbour House"}});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->status, 201) << added->body;
  const json::object before = stateOf(owner);
  ASSERT_EQ(before.at("buildings").as_array().size(), 2u);
  const json::object seed_building = before.at("buildings").at(0).as_object();
  const std::string id(seed_building.at("id").as_string());
  const int64_t first_version = seed_building.at("draftVersion").to_number<int64_t>();

  // The owner keeps saving while copies are taken with a plain file copy.
  constexpr int kSaves = 30;
  std::atomic<bool> saving{true};
  std::string saver_failure;
  std::thread saver([&] {
    HttpClient client(original.port(), kHangGuard);
    for (const auto& [name, value] : owner.defaultHeaders()) client.setHeader(name, value);
    json::object directory = seed_building.at("draft").as_object();
    for (int i = 0; i < kSaves && saver_failure.empty(); ++i) {
      directory["title"] = "Save " + std::to_string(i);
      Result<HttpReply> r = client.postJson(
          "/api/buildings/" + id + "/save",
          json::value{{"version", first_version + i}, {"directory", directory}});
      if (!r || r->status != 200) saver_failure = r ? r->body : r.error().message();
    }
    saving = false;
  });
  std::vector<fs::path> copies;
  while (saving || copies.empty()) {
    const fs::path dir = tmp.path() / ("copy-" + std::to_string(copies.size()));
    fs::create_directory(dir);
    // A plain read and write: std::filesystem::copy_file may take the size from
    // the path and the bytes from the file it opens a moment later, so a copy
    // racing a replacement came out one byte short.
    std::ofstream(dir / "state.json", std::ios::binary) << readAll(live / "state.json");
    copies.push_back(dir);
  }
  saver.join();
  ASSERT_EQ(saver_failure, "");

  for (const fs::path& dir : copies) {
    SCOPED_TRACE(dir.filename().string());
    Result<std::unique_ptr<Store>> store = OpenStore(dir);
    ASSERT_TRUE(store) << store.error().message();
    const std::shared_ptr<const State> state = (*store)->View();
    ASSERT_TRUE(state->admin.has_value());
    EXPECT_EQ(state->admin->username, kOwner);
    ASSERT_TRUE(state->buildings.has_value());
    EXPECT_EQ(state->buildings->size(), 2u);
  }

  // The last copy, taken after the saves, moved to a fresh data directory
  // (0700, the file 0600) and served: the owner signs in with the old
  // password, no setup key is asked for, and the state is the live one.
  const fs::path moved = tmp.path() / "moved";
  fs::create_directory(moved);
  fs::permissions(moved, fs::perms::owner_all);
  fs::copy_file(live / "state.json", moved / "state.json");
  fs::permissions(moved / "state.json", fs::perms::owner_read | fs::perms::owner_write);
  const json::object expected = stateOf(owner);

  RunningServer restored;
  ASSERT_NO_FATAL_FAILURE(restored.start(moved, tmp.path()));
  EXPECT_EQ(restored.log().find("First administrator setup required"), std::string::npos)
      << restored.log();
  EXPECT_FALSE(fs::exists(moved / "setup-key.txt"));
  HttpClient client(restored.port(), kHangGuard);
  Status signed_in = test::logIn(client, kOwner, kPassword);
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  const json::object got = stateOf(client);
  EXPECT_EQ(got.at("buildings"), expected.at("buildings"));
  const json::array& buildings = got.at("buildings").as_array();
  ASSERT_EQ(buildings.size(), 2u);
  EXPECT_EQ(buildings.at(0).at("draft").at("title"), json::value("Save " + std::to_string(kSaves - 1)));
  EXPECT_EQ(buildings.at(1).at("name"), json::value("Harbour House"));
}

}  // namespace
}  // namespace signage
