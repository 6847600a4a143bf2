// `directory serve` as an operator runs it: the built executable on a free
// loopback port, spoken to over real HTTP, and stopped with a signal while
// clients are busy. Real time is used only to wait for the child process and
// for the promptness of the stop; every such wait has a bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
// Bound on starting the server and on any single request; reaching it fails.
constexpr auto kHangGuard = 10s;

// A loopback listening socket on a port the system picked; closed on scope exit.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port that was free a moment ago: bound by the system, then released.
// The log lines in text with their time stamps checked and removed.
std::vector<std::string> logMessages(const std::string& text) {
  static const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), kStamp)) {
      ADD_FAILURE() << "not a log line: \"" << line << "\"";
      continue;
    }
    out.push_back(line.substr(20));
  }
  return out;
}

// draftVersion of every building in a state file, by building id.
std::map<std::string, int64_t> draftVersions(const fs::path& state_file) {
  std::map<std::string, int64_t> out;
  boost::system::error_code ec;
  const json::value state = json::parse(readAll(state_file), ec);
  if (ec) {
    ADD_FAILURE() << state_file << ": " << ec.message();
    return out;
  }
  for (const json::value& b : state.at("buildings").as_array()) {
    out[std::string(b.at("id").as_string())] = b.at("draftVersion").to_number<int64_t>();
  }
  return out;
}

class ServeTest : public ::testing::Test {
 protected:
  // Starts `directory serve` on a free loopback port with extra arguments
  // after the flags, and waits until it answers /healthz.
  void start(const std::vector<std::string>& extra = {}) {
    std::string seeded;
    ASSERT_TRUE(seedWithoutWeather(data_, &seeded)) << seeded;
    port_ = freePort();
    address_ = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"serve", "-data", data_.string(), "-listen", address_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    server_ = ChildProcess::Start(args, {.input = "", .cwd = tmp_.path(), .env = {}}, &error);
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_TRUE(server_->waitForErr("Listening on " + address_ + "\n", kHangGuard))
        << server_->err();
    // The line is logged before the bind, so wait for the port itself.
    const auto deadline = SteadyClock::now() + kHangGuard;
    for (auto pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
      HttpClient probe(port_, 2s);
      Result<HttpReply> r = probe.get("/healthz");
      if (r && r->status == 200) return;
      ASSERT_LT(SteadyClock::now(), deadline) << "no answer on " << address_ << "\n"
                                              << server_->err();
      std::this_thread::sleep_for(pause);
    }
  }

  // Creates the owner with the key from setup-key.txt, signed in on client.
  void setUpOwner(HttpClient& client) {
    const std::string key = readAll(data_ / "setup-key.txt");
    ASSERT_EQ(key.size(), 48u);
    Status s = test::setUpOwner(client, key, kOwner, kPassword);
    ASSERT_TRUE(s) << s.error().message();
  }

  TempDir tmp_;
  const fs::path data_ = tmp_.path() / "data";
  uint16_t port_ = 0;
  std::string address_;
  std::unique_ptr<ChildProcess> server_;
};

// Words after the flags are ignored, so this run also shows that `serve`
// followed by further words serves normally. The server is started with a
// soft open-file limit below its hard one, which it raises and names.
TEST_F(ServeTest, StartsLogsAndServesTheConsoleApiOverHttp) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 256u);
  rlimit lowered = own;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);  // inherited by the child
  start({"extra", "words"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(logMessages(server_->err()), (std::vector<std::string>{
                                             "First administrator setup required; key file: " +
                                                 (data_ / "setup-key.txt").string(),
                                             "Directory 0.1.0 at http://127.0.0.1:9870",
                                             "Open-file limit: " + std::to_string(own.rlim_max) +
                                                 " (raised from 256)",
                                             "Listening on " + address_,
                                         }));
  EXPECT_EQ(server_->out(), "");

  HttpClient client(port_, kHangGuard);
  Result<HttpReply> health = client.get("/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");

  ASSERT_NO_FATAL_FAILURE(setUpOwner(client));
  EXPECT_FALSE(fs::exists(data_ / "setup-key.txt"));

  Result<HttpReply> state = client.get("/api/state");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->status, 200) << state->body;
  const json::object building = state->json().at("buildings").at(0).as_object();
  const std::string id(building.at("id").as_string());
  const int64_t version = building.at("draftVersion").to_number<int64_t>();
  const int64_t revision = building.at("published").at("revision").to_number<int64_t>();

  json::object directory = building.at("draft").as_object();
  directory["title"] = "SAVED OVER HTTP";
  Result<HttpReply> saved =
      client.postJson("/api/buildings/" + id + "/save",
                      json::value{{"version", version}, {"directory", directory}});
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(saved->body, "{\"version\":" + std::to_string(version + 1) + "}\n");

  Result<HttpReply> published =
      client.postJson("/api/buildings/" + id + "/publish", json::value{{"version", version + 1}});
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_EQ(published->status, 200) << published->body;
  EXPECT_EQ(published->json().at("revision").to_number<int64_t>(), revision + 1);
  EXPECT_EQ(json::value_to<std::string>(published->json().at("directory").at("title")),
            "SAVED OVER HTTP");

  // A write from another site is refused by the front, over the wire too.
  Result<HttpReply> foreign =
      client.postJson("/api/buildings/" + id + "/publish", json::value{{"version", version + 1}},
                      {{"Origin", "http://elsewhere.example"}});
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_EQ(foreign->status, 403);

  // Everything went over one kept-alive connection.
  EXPECT_EQ(client.connects(), 1);

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(kHangGuard), 0) << server_->err();
  const json::value on_disk = json::parse(readAll(data_ / "state.json"));
  EXPECT_EQ(on_disk.at("buildings").at(0).at("published").at("revision").to_number<int64_t>(),
            revision + 1);
  EXPECT_EQ(json::value_to<std::string>(on_disk.at("admin").at("username")), kOwner);
}

TEST_F(ServeTest, PortInUseFailsWithTheSystemsErrorText) {
  Listener taken;
  ASSERT_TRUE(seedWithoutWeather(data_));
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());
  const Outcome o = runDirectory({"serve", "-data", data_.string(), "-listen", address},
                                 {.input = "", .cwd = tmp_.path(), .env = {}});
  EXPECT_EQ(o.status, 1);
  const std::vector<std::string> lines = logMessages(o.err);
  ASSERT_GE(lines.size(), 2u) << o.err;
  // The listening line comes before the bind, so it is there too.
  EXPECT_EQ(lines[lines.size() - 2], "Listening on " + address);
  const std::string& last = lines.back();
  const std::string system_text = std::strerror(EADDRINUSE);
  EXPECT_NE(last.find(address), std::string::npos) << last;
  EXPECT_TRUE(last.size() >= system_text.size() &&
              last.compare(last.size() - system_text.size(), std::string::npos, system_text) == 0)
      << last;
}

// The stop while owners keep saving: every save the server acknowledged is on
// disk when the process has ended, new connections are refused at once, and
// the process ends with status 0 within the 5-second grace period.
TEST_F(ServeTest, TerminateUnderLoadRefusesNewConnectionsAndKeepsEveryAcknowledgedSave) {
  constexpr int kSavers = 4;
  constexpr int kAcksBeforeStop = 3;  // per saver, so that every one is mid-stream
  // How soon after the signal a connect must be refused: well inside the
  // 5-second grace, so that a listener left open until the end is caught.
  constexpr auto kRefuseWithin = 2s;
  // The grace period plus time for the process to end.
  constexpr auto kExitWithin = 6s;

  ASSERT_NO_FATAL_FAILURE(start());
  HttpClient owner(port_, kHangGuard);
  ASSERT_NO_FATAL_FAILURE(setUpOwner(owner));
  Result<HttpReply> state = owner.get("/api/state");
  ASSERT_TRUE(state && state->status == 200);
  const json::value directory = state->json().at("buildings").at(0).at("draft");

  // One building per saver, so that their saves never conflict.
  std::vector<std::string> ids;
  for (int i = 0; i < kSavers; ++i) {
    Result<HttpReply> r =
        owner.postJson("/api/buildings", json::value{{"name", "Tower " + std::to_string(i)}});
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : r.error().message());
    ids.emplace_back(r->json().at("id").as_string());
  }

  std::vector<std::atomic<int64_t>> acked(kSavers);  // highest acknowledged draftVersion
  std::vector<std::atomic<int>> ack_count(kSavers);
  std::atomic<int> unexpected{0};
  std::vector<std::string> unexpected_text(kSavers);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      HttpClient client(port_, 5s);
      for (const auto& [name, value] : owner.defaultHeaders()) client.setHeader(name, value);
      const std::string path = "/api/buildings/" + ids[i] + "/save";
      int64_t version = 1;
      // Ends when the server stops answering: the connection is closed after
      // the stop and a new one is refused.
      for (int n = 0; n < 100000; ++n) {
        Result<HttpReply> r =
            client.postJson(path, json::value{{"version", version}, {"directory", directory}});
        if (!r) return;
        if (r->status != 200) {
          unexpected_text[i] = std::to_string(r->status) + " " + r->body;
          ++unexpected;
          return;
        }
        version = r->json().at("version").to_number<int64_t>();
        acked[i] = version;
        ++ack_count[i];
      }
    });
  }
  const auto all_busy = [&] {
    return std::all_of(ack_count.begin(), ack_count.end(),
                       [&](const std::atomic<int>& c) { return c >= kAcksBeforeStop; });
  };
  const auto busy_deadline = SteadyClock::now() + kHangGuard;
  while (!all_busy() && unexpected == 0 && SteadyClock::now() < busy_deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const bool busy = all_busy();

  server_->signal(SIGTERM);
  const auto signalled = SteadyClock::now();
  // A connect may still complete just after the signal (the listener closes
  // once the stop reaches it); the first refused one marks the close. A
  // connect that the kernel had queued when the listener closed is reset
  // instead, which shows the close just as well.
  std::optional<SteadyClock::duration> refused_after;
  while (SteadyClock::now() - signalled < kExitWithin) {
    HttpClient probe(port_, 1s);
    Status s = probe.connect();
    if (!s) {
      refused_after = SteadyClock::now() - signalled;
      const std::string text = s.error().message();
      EXPECT_TRUE(text.find(std::strerror(ECONNREFUSED)) != std::string::npos ||
                  text.find(std::strerror(ECONNRESET)) != std::string::npos)
          << text;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  const std::optional<int> status =
      server_->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
          kExitWithin - (SteadyClock::now() - signalled)));
  // A server that hangs must not hold the savers up.
  if (!status) server_->kill();
  for (std::thread& t : savers) t.join();

  ASSERT_TRUE(busy) << "the savers did not get going";
  EXPECT_EQ(unexpected, 0) << unexpected_text[0] << unexpected_text[1] << unexpected_text[2]
                           << unexpected_text[3];
  ASSERT_TRUE(refused_after.has_value()) << "connections were still accepted";
  EXPECT_LT(*refused_after, kRefuseWithin);
  ASSERT_TRUE(status.has_value()) << "the server did not end in time\n" << server_->err();
  EXPECT_EQ(*status, 0) << server_->err();

  const std::map<std::string, int64_t> on_disk = draftVersions(data_ / "state.json");
  for (int i = 0; i < kSavers; ++i) {
    SCOPED_TRACE("saver " + std::to_string(i));
    ASSERT_EQ(on_disk.count(ids[i]), 1u);
    EXPECT_GE(on_disk.at(ids[i]), acked[i].load());
  }
}

}  // namespace
}  // namespace signage
