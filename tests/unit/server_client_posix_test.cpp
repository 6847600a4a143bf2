// What apiPost and pairWith send and how they fail, against a loopback
// server that answers exactly what a case needs.
#include "signage/player/server_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/product.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/net/curl_client.h"
#include "signage/platform/files.h"
#include "signage/player/player.h"
#include "tests/loopback_server.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kOriginError =
    std::string("Use the server origin, for example ") + kDefaultServerOrigin;
const char kHttpsRequired[] = "HTTPS is required except for local testing";
const std::string kToken(64, 'a');

// What the loopback server answers; settable by the test at any time.
struct Reply {
  int status = 200;
  std::string body;
  std::string location;
};

// A stand-in for the central server: answers every request with the current
// Reply and keeps what it received.
class FakeCentral {
 public:
  FakeCentral()
      : server_([this](const http::Request& r) {
          std::lock_guard lock(mu_);
          requests_.push_back(r);
          http::Response out = http::textResponse(reply_.status, reply_.body);
          out.headers.Set("Content-Type", "application/json");
          if (!reply_.location.empty()) out.headers.Set("Location", reply_.location);
          return out;
        }) {}

  void Answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<http::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  std::mutex mu_;
  Reply reply_;
  std::vector<http::Request> requests_;
  test::LoopbackServer server_;  // last: stops before the members it uses go
};

std::string pairReply(std::string_view device_id, std::string_view token) {
  return R"({"deviceId":")" + std::string(device_id) + R"(","token":")" + std::string(token) +
         R"("})";
}

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

class PairTest : public testing::Test {
 protected:
  Status Pair(const std::string& server, const std::string& code = "ABCD-1234-EF") {
    return pairWith({}, client, data, server, code);
  }
  std::optional<std::string> Written() {
    Result<std::string> text = readFile(data / "player.json");
    if (!text) return std::nullopt;
    return *text;
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data" / "player";  // not there yet
  FakeCentral central;
  CurlClient client;
};

TEST_F(PairTest, SuccessWritesTheCredentialsIndentedWithTheOriginTrimmed) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Members the player does not know are ignored.
  central.Answer({200, R"({"token":")" + token + R"(","deviceId":"dev-1","extra":[1,2]})", ""});

  Status s = Pair(central.origin() + "/", "  ab-12 cd\t");
  ASSERT_TRUE(s) << s.error().message();

  const std::optional<std::string> written = Written();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "{\n  \"server\": \"" + central.origin() +
                          "\",\n  \"deviceId\": \"dev-1\",\n  \"token\": \"" + token + "\"\n}");
  EXPECT_EQ(modeOf(data / "player.json"), fs::perms::owner_read | fs::perms::owner_write);

  const std::vector<http::Request> seen = central.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/player/pair");
  // The code goes as it was given; the server normalises it.
  EXPECT_EQ(seen[0].body, R"({"code":"  ab-12 cd\t"})");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
}

TEST_F(PairTest, SecondPairingIsRefusedBeforeAnyTrafficAndLeavesTheFileAlone) {
  central.Answer({200, pairReply("dev-1", kToken), ""});
  ASSERT_TRUE(Pair(central.origin()));
  const std::optional<std::string> before = Written();
  ASSERT_TRUE(before);

  central.Answer({200, pairReply("dev-2", std::string(64, 'b')), ""});
  Status s = Pair(central.origin());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "player is already paired; preserve the current configuration before pairing again");
  EXPECT_EQ(central.Requests().size(), 1u);
  EXPECT_EQ(Written(), before);
}

TEST_F(PairTest, AnyExistingEntryNamedPlayerJsonCountsAsPaired) {
  fs::create_directories(data / "player.json");
  Status s = Pair(central.origin());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("player is already paired"));
  EXPECT_TRUE(central.Requests().empty());
}

TEST_F(PairTest, UnacceptableServerIsRefusedBeforeAnyTraffic) {
  Status s = Pair("http://127.0.0.2:1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kHttpsRequired);
  s = Pair(central.origin() + "/api");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kOriginError);
  EXPECT_TRUE(central.Requests().empty());
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(PairTest, FailuresWriteNothing) {
  const std::string over_cap =
      R"({"deviceId":"d","token":")" + kToken + R"(","pad":")" + std::string(600000, 'p') + "\"}";
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // the whole message, or its start when prefix is set
    bool prefix = false;
  };
  const Case kCases[] = {
      {"63-character token",
       {200, pairReply("dev-1", std::string(63, 'a')), ""},
       "invalid pairing response"},
      {"65-character token",
       {200, pairReply("dev-1", std::string(65, 'a')), ""},
       "invalid pairing response"},
      {"empty device id", {200, pairReply("", kToken), ""}, "invalid pairing response"},
      {"no members", {200, "{}", ""}, "invalid pairing response"},
      {"forbidden",
       {403, R"({"error":"Pairing code is invalid, expired, or already used."})", ""},
       "server returned HTTP 403"},
      {"too many",
       {429, R"({"error":"Too many pairing attempts. Try again in ten minutes."})", ""},
       "server returned HTTP 429"},
      {"created, not 200", {201, pairReply("dev-1", kToken), ""}, "server returned HTTP 201"},
      {"not modified", {304, "", ""}, "server returned HTTP 304"},
      {"redirect 302",
       {302, "", "https://elsewhere.example.com/api/player/pair"},
       "server connection failed: player API redirects are not permitted"},
      {"redirect 307",
       {307, "", "/api/player/pair2"},
       "server connection failed: player API redirects are not permitted"},
      {"redirect 308",
       {308, pairReply("dev-1", kToken), "/x"},
       "server connection failed: player API redirects are not permitted"},
      {"over 512 KiB", {200, over_cap, ""}, "invalid server response: ", true},
      {"not JSON", {200, "<html>", ""}, "invalid server response: ", true},
      {"empty body", {200, "", ""}, "invalid server response: ", true},
      {"token of the wrong kind",
       {200, R"({"deviceId":"d","token":64})", ""},
       "invalid server response: ",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    central.Answer(c.reply);
    Status s = Pair(central.origin());
    ASSERT_FALSE(s);
    if (c.prefix) {
      EXPECT_THAT(s.error().message(), StartsWith(c.want));
      EXPECT_GT(s.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(s.error().message(), c.want);
    }
    EXPECT_FALSE(fs::exists(data / "player.json"));
  }
  // Each case sent its request once; redirects were not followed.
  EXPECT_EQ(central.Requests().size(), std::size(kCases));
}

// player.json failing at each step of its write: before the rename pairing
// fails and leaves no file; after it (the directory flush) the credentials
// are in place, so pairing reports success and the player starts on them.
TEST_F(PairTest, AFailureAtEachWriteStepAnswersWhatTheDiskHolds) {
  FailingWriter writer;
  for (const WriteStepCase& c : kWriteStepCases) {
    SCOPED_TRACE(writeStepName(c.step));
    test::LogCapture log;  // the failed flush is logged; the log is tested with the store
    fs::remove_all(data);
    central.Answer({200, pairReply("dev-1", kToken), ""});
    writer.FailAt(c.step);
    Status s = pairWith({}, client, data, central.origin(), "CODE", writer);
    writer.FailAt(std::nullopt);
    if (c.stands) {
      ASSERT_TRUE(s) << s.error().message();
      Result<std::unique_ptr<Player>> player = NewPlayer(data);
      ASSERT_TRUE(player) << player.error().message();
      EXPECT_EQ((*player)->config().token, kToken);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), std::string(writeStepName(c.step)) + " " +
                                         (data / "player.json").string() +
                                         ": input/output error");
      EXPECT_FALSE(fs::exists(data / "player.json"));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.stands ? std::vector<std::string>{"player.json"} : std::vector<std::string>{});
  }
}

TEST_F(PairTest, OnlyTheFirstValueWithinTheCapIsRead) {
  const std::string value = pairReply("dev-1", kToken);
  struct Case {
    std::string name;
    std::string body;
  };
  const Case kCases[] = {
      {"bytes after the value", value + "garbage{"},
      {"a second value", value + value},
      // The value ends within 512 KiB; what follows runs past it.
      {"value within the cap, reply beyond it", value + std::string(kMaxServerReply, ' ') + "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(data / "player.json");
    central.Answer({200, c.body, ""});
    Status s = Pair(central.origin());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_THAT(Written().value_or(""), HasSubstr("\"deviceId\": \"dev-1\""));
  }
}

TEST_F(PairTest, TransportFailureAndStopAreConnectionFailures) {
  // Nothing listens on port 1 of the loopback address.
  Status s = Pair("http://127.0.0.1:1");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("server connection failed: "));
  EXPECT_EQ(s.error().code(), ErrorCode::kUnavailable);

  std::stop_source stop;
  stop.request_stop();
  central.Answer({200, pairReply("dev-1", kToken), ""});
  s = pairWith(stop.get_token(), client, data, central.origin(), "CODE");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("server connection failed: "));
  EXPECT_EQ(s.error().code(), ErrorCode::kCancelled);
  EXPECT_FALSE(fs::exists(data / "player.json"));
}

TEST_F(PairTest, TimeLimitIsAConnectionFailure) {
  test::Gate gate;
  test::LoopbackServer slow([&](const http::Request&) {
    gate.Hold();
    return http::textResponse(200, pairReply("dev-1", kToken));
  });
  test::Gate::ReleaseOnExit release{gate};
  HttpsClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  CurlClient quick(options);
  Status s = pairWith({}, quick, data, slow.origin(), "CODE");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("server connection failed: "));
  EXPECT_FALSE(fs::exists(data / "player.json"));
}

TEST(ApiPostTest, SendsTheTokenAndCompactJsonAndReadsKnownMembers) {
  FakeCentral central;
  central.Answer({200,
                  R"({"pollSeconds":300,"serverTime":"2025-01-01T00:00:00Z","weather":null,)"
                  R"("future":{"a":1}})",
                  ""});
  CurlClient client;
  SyncRequest in{.revision = 7,
                 .rendered_revision = 6,
                 .renderer_seen = Time::FromUnix(1735689600),
                 .version = "0.1.0",
                 .platform = "linux/amd64"};
  SyncResponse out;
  Status s = apiPost({}, client, central.origin() + "/api/player/sync", kToken, in, out);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out.poll_seconds, 300);
  EXPECT_FALSE(out.snapshot.has_value());

  const std::vector<http::Request> seen = central.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, WriteJson(in).value());
  EXPECT_EQ(seen[0].body.find_first_of(" \n"), std::string::npos);
}

}  // namespace
}  // namespace signage
