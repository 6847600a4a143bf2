// The screen endpoints driven through the server: registration and its
// limits, revocation, pairing with typed codes, expiry and the attempt limit,
// and the player sync with its check order, snapshot rule and live status.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "signage/base/text.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/platform/tokens.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// An empty string also passes, because find_first_not_of finds no offending character in it, so
// callers check the length separately. The digits argument also fixes the letter case that is
// accepted.
bool isHex(std::string_view s, std::string_view digits) {
  return s.find_first_not_of(digits) == std::string_view::npos;
}

// The cast to unsigned char matters because std::tolower is undefined for negative char values.
// The string is taken by value, so the caller's code stays as issued and can be used again.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Both members stay empty when registration failed, which a caller can test through id.
struct Registration {
  std::string id;
  std::string code;
};

// Fixture that gives each test its own server harness, signed in as the operator. The helpers
// mostly return the raw response, so a test can check refusals as well as successes. Register and
// PairToken expect success themselves and hand back just the values needed for the next step:
// register for a code, pair for a token, then sync with that token.
class DeviceTest : public testing::Test {
 protected:
  // A failed sign-in ends the set-up here, before the state reply is read for a building that
  // would not be in it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    seed = std::string(StateJson().at("buildings").at(0).at("id").as_string());
  }

  json::object StateJson() const { return h.StateJson(); }
  json::object DeviceJson(std::string_view id) const { return h.DeviceJson(id); }
  // Name and building are spliced into the JSON text without escaping, so callers must pass text
  // free of quotes, backslashes and control characters.
  http::Response Create(std::string_view name, std::string_view building) const {
    return h.Post("/api/devices", R"({"buildingId":")" + std::string(building) + R"(","name":")" +
                                      std::string(name) + R"("})");
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. The
  // early return keeps a refusal body from being read for members it lacks.
  Registration Register(std::string_view name = "Lobby") const {
    http::Response r = Create(name, seed);
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    const json::value v = ServerHarness::Json(r);
    return {std::string(v.at("id").as_string()), std::string(v.at("code").as_string())};
  }
  http::Response Revoke(std::string_view id) const {
    return h.Post("/api/devices/" + std::string(id) + "/revoke", "{}");
  }
  // A player's request: no Origin, no cookie, its own address.
  http::Response Pair(std::string_view code, std::string address = "198.51.100.7") const {
    // Built as a JSON object, unlike the text in Create, because typed codes in these tests
    // contain tabs and newlines that must be escaped. The address matters too: pairing attempts
    // are counted per client.
    json::object body;
    body["code"] = code;
    return h.Do(ServerHarness::PlayerRequest("/api/player/pair", json::serialize(body), std::move(address)));
  }
  // Pairs and returns the screen token.
  std::string PairToken(std::string_view code, std::string address = "198.51.100.7") const {
    // On a refusal this records a failure and returns an empty token, so the test carries on and a
    // later sync fails on its own check.
    http::Response r = Pair(code, std::move(address));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(ServerHarness::Json(r).at("token").as_string()) : "";
  }
  // With nullopt the header is left out altogether, which is a different case from sending one
  // with a malformed value.
  http::Response Sync(std::optional<std::string> authorization, std::string body) const {
    http::Request r = ServerHarness::PlayerRequest("/api/player/sync", std::move(body));
    if (authorization) r.headers.Set("Authorization", *authorization);
    return h.Do(r);
  }
  // Only the token and the revision vary. The rest is a valid report from a player that has not
  // rendered anything yet, with the zero time for rendererSeen.
  http::Response SyncWith(std::string_view token, int64_t revision) const {
    return Sync("Bearer " + std::string(token),
                R"({"revision":)" + std::to_string(revision) +
                    R"(,"renderedRevision":0,"rendererSeen":"0001-01-01T00:00:00Z",)"
                    R"("version":"0.1.0","platform":"windows/amd64"})");
  }

  // Holds the server, its data directory and the clock. Time stands still until a test calls
  // Advance, which is why tests can compare timestamps for exact equality.
  ServerHarness h;
  // Id of the first building in the state. It is already published, which registration requires.
  std::string seed;
};

TEST_F(DeviceTest, RegistrationGivesACodeForFifteenMinutes) {
  const Time now = h.clock.Now();
  // The surrounding spaces are deliberate: the listing below must show the name trimmed to "Lobby
  // east".
  http::Response r = Create("  Lobby east  ", seed);
  ASSERT_EQ(r.status, 201) << r.body;
  const json::object o = ServerHarness::Json(r).as_object();
  // Boost.JSON objects keep insertion order, so comparing the list of keys checks the order of the
  // members on the wire as well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "expires", "id", "server"}));
  const std::string code(o.at("code").as_string()), id(o.at("id").as_string());
  // The two identifiers differ in form: the code is 12 upper-case hex digits for someone to type,
  // the id 24 lower-case ones.
  EXPECT_EQ(code.size(), 12u);
  EXPECT_TRUE(isHex(code, "0123456789ABCDEF")) << code;
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(isHex(id, "0123456789abcdef")) << id;
  EXPECT_EQ(o.at("expires").as_string(), *FormatTime(now.Add(minutes(15))));
  EXPECT_EQ(o.at("server").as_string(), "http://127.0.0.1:9870");

  // Listed with its public members, a zero status and not live; no hash
  // anywhere.
  const http::Response state = h.Get("/api/state");
  const json::object d = DeviceJson(id);
  // Comparing the serialized text pins the member order and makes any additional member fail the
  // test, so a new public field has to be added here as well.
  EXPECT_EQ(json::serialize(d), R"({"id":")" + id + R"(","name":"Lobby east","buildingId":")" +
                                    seed + R"(","pairExpires":")" +
                                    *FormatTime(now.Add(minutes(15))) +
                                    R"(","revoked":false,"createdAt":")" + *FormatTime(now) +
                                    R"(","status":{"lastSeen":"0001-01-01T00:00:00Z","revision":0,)"
                                    R"("renderedRevision":0,"rendererSeen":"0001-01-01T00:00:00Z",)"
                                    R"("version":"","platform":""},"live":false})");
  // Catches any member whose name contains "Hash", while the next check catches the hash value
  // itself under whatever name.
  EXPECT_EQ(state.body.find("Hash"), std::string::npos);
  EXPECT_EQ(state.body.find(hashToken(code)), std::string::npos);
  // The stored form keeps the code's hash, never the code.
  const std::string file = *readFile(h.data() / "state.json");
  // Looks for the hash of the code exactly as shown, so the hash must be taken over the upper-case
  // form without hyphens.
  EXPECT_NE(file.find(hashToken(code)), std::string::npos);
  EXPECT_EQ(file.find(code), std::string::npos);
}

TEST_F(DeviceTest, RegistrationRefusalsInOrder) {
  // A building that has just been created has no published version, which makes it the case for
  // the last refusal in the table.
  const std::string unpublished(
      ServerHarness::Json(h.Post("/api/buildings", R"({"name":"Annex"})")).at("id").as_string());
  const std::string kNameError = "Give the screen a name (up to 80 characters).";
  std::string ellipses;
  // The limit is counted in UTF-8 bytes: each ellipsis takes 3, and 27 × 3 = 81 is one over 80.
  for (int i = 0; i < 27; ++i) ellipses += "…";  // 27 characters, 81 bytes
  struct Case {
    std::string name;
    std::string building;
    int status;
    std::string error;
  };
  // The rows fix the order of the checks: name, then building, then publication. An empty name
  // with an unknown building reports the name. Trimming comes before measuring, so 80 letters with
  // a space on either side, 82 bytes as sent, are accepted.
  const Case kCases[] = {
      {std::string(80, 'n'), seed, 201, ""},
      {" " + std::string(80, 'n') + " ", seed, 201, ""},
      {std::string(81, 'n'), seed, 400, kNameError},
      {ellipses, seed, 400, kNameError},
      {"   ", seed, 400, kNameError},
      {"", "no-such-building", 400, kNameError},
      {"Lobby", "no-such-building", 400, "Building not found."},
      {"Lobby", " " + seed, 400, "Building not found."},  // not trimmed
      {"Lobby", unpublished, 400, "Publish this building before connecting a screen."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " @ " + c.building);
    // Counted afresh for each row because the accepted rows add devices. A refusal must leave the
    // count unchanged.
    const size_t before = StateJson().at("devices").as_array().size();
    http::Response r = Create(c.name, c.building);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(ServerHarness::Error(r), c.error);
      EXPECT_EQ(StateJson().at("devices").as_array().size(), before);
    }
  }
  // The unknown member is refused while the body is being read, so the reply is the general one
  // and not "Building not found." for building x.
  http::Response r = h.Post("/api/devices", R"({"buildingId":"x","name":"y","extra":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ServerHarness::Error(r), "Invalid or oversized request.");
}

// Revokes every third device, i = 0, 3, ... 198, which makes 67 of the 200. Were revoked devices
// left out of the count, 133 would remain and the next registration would succeed.
TEST_F(DeviceTest, TwoHundredDevicesIncludingRevokedOnes) {
  for (int i = 0; i < 200; ++i) {
    const Registration reg = Register("Screen " + std::to_string(i));
    ASSERT_FALSE(reg.id.empty());
    if (i % 3 == 0) {
      ASSERT_EQ(Revoke(reg.id).status, 200);
    }
  }
  http::Response r = Create("One too many", seed);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ServerHarness::Error(r), "Device limit reached.");
  const json::array devices = StateJson().at("devices").as_array();
  ASSERT_EQ(devices.size(), 200u);
  EXPECT_EQ(devices.at(0).at("name").as_string(), "Screen 0");  // creation order
  EXPECT_TRUE(devices.at(0).at("revoked").as_bool());
}

// Covers both stages a device can be in when it is revoked: one already holds a token, the other
// still has an unused code.
TEST_F(DeviceTest, RevokeEndsPairingAndSyncButKeepsTheListing) {
  const Registration paired = Register("Paired");
  const std::string token = PairToken(paired.code);
  ASSERT_EQ(SyncWith(token, 1).status, 200);
  const Registration waiting = Register("Waiting");

  for (const Registration* reg : {&paired, &waiting}) {
    http::Response r = Revoke(reg->id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  http::Response r = SyncWith(token, 1);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ServerHarness::Error(r), "Screen authorization was revoked or is invalid.");
  r = Pair(waiting.code);  // still within its 15 minutes
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ServerHarness::Error(r), "Pairing code is invalid, expired, or already used.");

  const json::object d = DeviceJson(paired.id);
  EXPECT_TRUE(d.at("revoked").as_bool());
  EXPECT_EQ(d.at("status").at("revision").as_int64(), 1);  // the live status stays
  EXPECT_TRUE(DeviceJson(waiting.id).at("revoked").as_bool());
  const std::string file = *readFile(h.data() / "state.json");
  // Revoking removes the stored hashes of both the token and the pending code, so neither can
  // match again, while the device record itself remains.
  EXPECT_EQ(file.find(hashToken(token)), std::string::npos);
  EXPECT_EQ(file.find(hashToken(waiting.code)), std::string::npos);

  EXPECT_EQ(Revoke(paired.id).status, 200);  // again: the same success
  r = Revoke("000000000000000000000000");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ServerHarness::Error(r), "Screen not found.");
  EXPECT_EQ(Revoke(ToUpper(paired.id)).status, 404);  // ids are byte for byte
}

TEST_F(DeviceTest, PairingToleratesCaseHyphensAndSurroundingSpace) {
  // Puts a hyphen after each character and one in front: "AB" becomes "-A-B-", and a 12-digit code
  // becomes 25 characters.
  const auto hyphenated = [](const std::string& c) {
    std::string out;
    for (char ch : c) out += std::string(1, ch) + "-";
    return "-" + out;
  };
  struct Case {
    std::string label;
    std::function<std::string(const std::string&)> typed;
    bool pairs;
  };
  // Accepted variations are letter case, hyphens anywhere and white space at the ends, including
  // the Unicode spaces U+00A0 and U+3000. A blank between digits is not removed, so that code no
  // longer matches.
  const Case kCases[] = {
      {"as shown", [](const std::string& c) { return c; }, true},
      {"lower case", lower, true},
      {"space around", [](const std::string& c) { return " \t" + c + "\n "; }, true},
      {"no-break space around", [](const std::string& c) { return "\u00a0" + c + "\u3000"; }, true},
      {"groups of four",
       [](const std::string& c) {
         // For example, "0123456789AB" is typed as "0123-4567-89AB".
         return c.substr(0, 4) + "-" + c.substr(4, 4) + "-" + c.substr(8);
       },
       true},
      {"hyphen everywhere", hyphenated, true},
      {"blank inside", [](const std::string& c) { return c.substr(0, 6) + " " + c.substr(6); },
       false},
      {"one short", [](const std::string& c) { return c.substr(1); }, false},
      {"empty", [](const std::string&) { return std::string(); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Registration reg = Register();
    const std::string typed = c.typed(reg.code);
    // The row's index becomes the last part of the address, so each row is a separate client and
    // the table can grow without reaching the attempt limit.
    http::Response r = Pair(typed, "203.0.113." + std::to_string(&c - kCases));
    if (!c.pairs) {
      EXPECT_EQ(r.status, 403) << typed;
      EXPECT_EQ(ServerHarness::Error(r), "Pairing code is invalid, expired, or already used.");
      // The checks below read the success reply and need a 200.
      continue;
    }
    ASSERT_EQ(r.status, 200) << typed << " " << r.body;
    const json::object o = ServerHarness::Json(r).as_object();
    // Two members with deviceId first leaves token as the second, so both content and order are
    // fixed.
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "deviceId");
    EXPECT_EQ(o.at("deviceId").as_string(), reg.id);
    const std::string token(o.at("token").as_string());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(isHex(token, "0123456789abcdef"));
    // The token is stored only as its hash; pairing changes nothing else.
    const std::string file = *readFile(h.data() / "state.json");
    EXPECT_NE(file.find(hashToken(token)), std::string::npos);
    EXPECT_EQ(file.find(token), std::string::npos);
    // The clock has not moved since Register, so now plus 15 minutes is still the original expiry:
    // pairing neither clears nor extends it.
    EXPECT_EQ(DeviceJson(reg.id).at("pairExpires").as_string(),
              *FormatTime(h.clock.Now().Add(minutes(15))));
    // Used once, then gone.
    EXPECT_EQ(Pair(reg.code, "203.0.113.200").status, 403);
  }
}

// Two devices are needed because a code works once. Trying the first code again would be refused
// as used and would say nothing about expiry.
TEST_F(DeviceTest, CodesExpireAfterFifteenMinutes) {
  const Registration early = Register("Early");
  const Registration late = Register("Late");
  // One nanosecond before the expiry is the last moment that still pairs. At the expiry itself the
  // code is refused, so the end of the period is exclusive.
  h.clock.Advance(minutes(15) - nanoseconds(1));
  EXPECT_EQ(Pair(early.code).status, 200);
  h.clock.Advance(nanoseconds(1));  // now exactly at pairExpires
  http::Response r = Pair(late.code);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ServerHarness::Error(r), "Pairing code is invalid, expired, or already used.");
}

TEST_F(DeviceTest, PairingPassesOverExpiredAndRevokedMatches) {
  // Three devices made to share one code: the first revoked, the second
  // expired; only the third can pair.
  const Registration a = Register("A"), b = Register("B"), c = Register("C");
  // Must come before the store update, since revoking drops the device's code hash. The update
  // then puts a matching hash back on the revoked device.
  ASSERT_EQ(Revoke(a.id).status, 200);
  const Time past = h.clock.Now().Add(-minutes(1));
  // Edits the stored state directly, because registration gives each device its own code. A lookup
  // that stopped at the first matching hash would meet the revoked device and refuse.
  ASSERT_TRUE(h.server->store().Update([&](State& st) -> Status {
    for (StoredDevice& d : *st.devices) {
      d.pair_hash = hashToken(c.code);
      if (d.id == b.id) d.pair_expires = past;
    }
    return {};
  }));
  http::Response r = Pair(c.code);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ServerHarness::Json(r).at("deviceId").as_string(), c.id);
}

TEST_F(DeviceTest, TwentyPairingAttemptsPerClient) {
  const Registration reg = Register();
  // 19 wrong codes plus the correct one make 20 attempts. The success neither resets the count nor
  // goes uncounted, so attempt 21 is refused even with a valid code.
  for (int i = 1; i <= 19; ++i) {
    ASSERT_EQ(Pair("000000000000").status, 403) << i;
  }
  EXPECT_EQ(Pair(reg.code).status, 200);  // the 20th still counts
  const Registration next = Register();
  http::Response r = Pair(next.code);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ServerHarness::Error(r), "Too many pairing attempts. Try again in ten minutes.");
  // Refused before the body is read.
  r = h.Do(ServerHarness::PlayerRequest("/api/player/pair", "not json"));
  // Had the body been parsed first, the reply would be "Invalid or oversized request."
  EXPECT_EQ(ServerHarness::Error(r), "Too many pairing attempts. Try again in ten minutes.");
  // Another client is counted on its own, and the code is still unused.
  EXPECT_EQ(Pair(next.code, "198.51.100.8").status, 200);
}

TEST_F(DeviceTest, PairingBodyRules) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Data after a complete object has its own message, apart from the one for a malformed body. A
  // bare null is accepted as a body without a code, so it gets as far as the code check and fails
  // there.
  const Case kCases[] = {
      {"", "Invalid or oversized request."},
      {R"({"code":"A","token":"x"})", "Invalid or oversized request."},
      {R"({"code":12})", "Invalid or oversized request."},
      {R"({"code":"A"}x)", "Invalid request body."},
      {"null", "Pairing code is invalid, expired, or already used."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    http::Response r = h.Do(ServerHarness::PlayerRequest("/api/player/pair", c.body));
    EXPECT_EQ(ServerHarness::Error(r), c.error);
  }
}

TEST_F(DeviceTest, RacingPairingsWithOneCodeLetExactlyOneThrough) {
  constexpr int kPlayers = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Registration reg = Register();
    // Holds the threads until all six have arrived, so that their requests overlap as much as
    // possible.
    StartLine start(kPlayers);
    // Sized before the threads start: each writes only its own element and the vector never
    // reallocates, so no lock is needed. The results are read after the joins.
    std::vector<http::Response> replies(kPlayers);
    std::vector<std::thread> players;
    for (int i = 0; i < kPlayers; ++i) {
      players.emplace_back([&, i] {
        start.ArriveAndWait();
        replies[i] = Pair(reg.code, "192.0.2." + std::to_string(round * kPlayers + i + 1));
      });
    }
    for (std::thread& t : players) t.join();
    int paired = 0;
    for (const http::Response& r : replies) {
      if (r.status == 200) {
        ++paired;
      } else {
        EXPECT_EQ(r.status, 403);
      }
    }
    EXPECT_EQ(paired, 1);
  }
}

TEST_F(DeviceTest, SyncChecksTokenThenBodyThenDetailsThenBuilding) {
  const Registration reg = Register();
  const std::string token = PairToken(reg.code);
  const std::string kGood = R"({"revision":1,"version":"0.1.0","platform":"windows/amd64"})";
  const std::string k41(41, 'v'), k40(40, 'v');
  struct Case {
    // One over and exactly at the 40-character limit for version and platform.
    std::string label;
    std::optional<std::string> authorization;
    std::string body;
    int status;
    std::string error;
  };
  const std::string kAuth = "Screen authorization required.";
  const std::string kRevoked = "Screen authorization was revoked or is invalid.";
  // A header that is not exactly "Bearer ", one space and 64 characters gives 401; one of that
  // form with an unknown token gives 403. Rows that combine two faults show the order: a short or
  // unknown token is reported even when the body is malformed.
  const Case kCases[] = {
      {"no header", std::nullopt, kGood, 401, kAuth},
      {"other scheme", "Basic " + token, kGood, 401, kAuth},
      {"lower-case scheme", "bearer " + token, kGood, 401, kAuth},
      {"two spaces", "Bearer  " + token, kGood, 401, kAuth},
      {"63 characters", "Bearer " + token.substr(1), kGood, 401, kAuth},
      {"65 characters", "Bearer " + token + "0", kGood, 401, kAuth},
      {"trailing space", "Bearer " + token + " ", kGood, 401, kAuth},
      {"short token, bad body", "Bearer abc", "{", 401, kAuth},
      {"unknown token", "Bearer " + std::string(64, 'a'), kGood, 403, kRevoked},
      {"upper-case token", "Bearer " + ToUpper(token), kGood, 403, kRevoked},
      {"unknown token, bad body", "Bearer " + std::string(64, 'a'), "{", 403, kRevoked},
      {"malformed body", "Bearer " + token, "{", 400, "Invalid or oversized request."},
      {"unknown member", "Bearer " + token, R"({"revision":1,"id":"x"})", 400,
       "Invalid or oversized request."},
      {"trailing data", "Bearer " + token, kGood + " []", 400, "Invalid request body."},
      {"long version", "Bearer " + token, R"({"version":")" + k41 + R"("})", 400,
       "Invalid player details."},
      {"long platform", "Bearer " + token, R"({"platform":")" + k41 + R"("})", 400,
       "Invalid player details."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    http::Response r = Sync(c.authorization, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ServerHarness::Error(r), c.error);
  }
  // A failed sync leaves the live status alone.
  EXPECT_TRUE(DeviceJson(reg.id).at("status").at("version").as_string().empty());

  // Exactly 40 characters pass in both fields, and the revision may be left out.
  http::Response r =
      Sync("Bearer " + token, R"({"version":")" + k40 + R"(","platform":")" + k40 + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;

  // A building that vanished from a hand-edited state: details still come first.
  ASSERT_TRUE(h.server->store().Update([&](State& st) -> Status {
    for (StoredDevice& d : *st.devices) d.building_id = "gone";
    return {};
  }));
  // Here both the details and the building are wrong, and the reply must name the details. The
  // next request has valid details and so reaches the missing building.
  r = Sync("Bearer " + token, R"({"platform":")" + k41 + R"("})");
  EXPECT_EQ(ServerHarness::Error(r), "Invalid player details.");
  r = Sync("Bearer " + token, kGood);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ServerHarness::Error(r), "Building not found.");
}

TEST_F(DeviceTest, SyncSendsTheSnapshotOnlyWhenTheRevisionDiffers) {
  const std::string token = PairToken(Register().code);
  // Read after pairing, which itself writes the token's hash to the file. An earlier copy would
  // differ for that reason alone.
  const std::string file_before = *readFile(h.data() / "state.json");
  const json::value published = StateJson().at("buildings").at(0).at("published");

  http::Response r = SyncWith(token, 1);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string now = *FormatTime(h.clock.Now());
  // The player already has revision 1, so the snapshot member is left out entirely, whereas
  // weather is present as null.
  EXPECT_EQ(r.body, R"({"weather":null,"pollSeconds":300,"serverTime":")" + now + "\"}\n");

  // The test is inequality, not "older than": a player claiming a later revision such as 99, or a
  // negative one, also receives the published snapshot.
  for (int64_t revision : {0, -3, 2, 99}) {
    SCOPED_TRACE(revision);
    r = SyncWith(token, revision);
    ASSERT_EQ(r.status, 200);
    const json::object o = ServerHarness::Json(r).as_object();
    EXPECT_EQ(o.begin()->key(), "snapshot");
    EXPECT_EQ(o.at("snapshot"), published);
    EXPECT_EQ(o.at("pollSeconds").as_int64(), 300);
  }
  // Sync never writes the state file.
  EXPECT_EQ(*readFile(h.data() / "state.json"), file_before);

  // With a weather entry for the building, the reply carries it.
  Weather w;
  w.temperature = 68;
  w.unit = "F";
  w.description = "Sunny";
  w.as_of = *ParseTime("2025-01-01T06:00:00-06:00");
  w.valid_until = *ParseTime("2025-01-01T07:00:00-06:00");
  w.latitude = 41.88;
  w.longitude = -87.63;
  // Entries are keyed by building id, so the device gets this one through the building it was
  // registered to.
  h.server->weather().Set(seed, w);
  r = SyncWith(token, 1);
  // The earlier time string can be reused because the clock has not moved since the first sync.
  EXPECT_EQ(r.body, R"({"weather":)" + *WriteJson(w) + R"(,"pollSeconds":300,"serverTime":")" +
                        now + "\"}\n");
}

TEST_F(DeviceTest, SyncStatusShowsInTheStateReplyUntilRestart) {
  const Registration reg = Register();
  const std::string token = PairToken(reg.code);
  // Moves the clock away from the registration time, so lastSeen can only match if it was taken at
  // the sync.
  h.clock.Advance(minutes(3));
  // The fraction and the +02:00 offset in rendererSeen must come back exactly as sent, not
  // converted to UTC.
  http::Response r = Sync("Bearer " + token, R"({"revision":1,"renderedRevision":1,)"
                                             R"("rendererSeen":"2025-01-01T01:59:30.25+02:00",)"
                                             R"("version":"0.1.0","platform":"windows/amd64"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string server_time(ServerHarness::Json(r).at("serverTime").as_string());
  EXPECT_EQ(server_time, *FormatTime(h.clock.Now()));
  EXPECT_EQ(json::serialize(DeviceJson(reg.id).at("status")),
            R"({"lastSeen":")" + server_time +
                R"(","revision":1,"renderedRevision":1,)"
                R"("rendererSeen":"2025-01-01T01:59:30.25+02:00",)"
                R"("version":"0.1.0","platform":"windows/amd64"})");

  // A restart empties the table until the next sync; the token still works.
  ServerHarness restarted("http://127.0.0.1:9870", h.data());
  ASSERT_NO_FATAL_FAILURE(restarted.LogIn());
  // Fetches the state anew on each call, so the reads before and after the sync see different
  // values. The result is returned by value and outlives the parsed reply.
  const auto status = [&] {
    return ServerHarness::Json(restarted.Get("/api/state")).at("devices").at(0).at("status");
  };
  EXPECT_EQ(status().at("lastSeen").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(status().at("revision").as_int64(), 0);
  // Built by hand because the fixture's Sync helpers send to the first server, not to the
  // restarted one.
  http::Request again = ServerHarness::PlayerRequest("/api/player/sync", R"({"revision":1})");
  again.headers.Set("Authorization", "Bearer " + token);
  ASSERT_EQ(restarted.Do(again).status, 200);
  EXPECT_EQ(status().at("revision").as_int64(), 1);
}

}  // namespace
}  // namespace signage
