// What NewPlayer makes of player.json and cache.json.
#include "signage/player/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "signage/base/product.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/model/validate.h"
#include "signage/platform/files.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::StartsWith;

// Expected both for a server with a path after its host and for a player.json that names no
// server. It is built from kDefaultServerOrigin, so it follows that constant.
const std::string kOriginError =
    std::string("Use the server origin, for example ") + kDefaultServerOrigin;
const char kHttpsRequired[] = "HTTPS is required except for local testing";
// The length matters, not the letter: a token of 64 characters is accepted, while
// CredentialFailures shows 63 and 65 refused.
const std::string kToken(64, 'a');

// The mask keeps only the permission bits, so the result can be compared with kMode directly.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// NewPlayer over files written by hand.
class NewPlayerTest : public testing::Test {
 protected:
  // A failed ASSERT in this helper returns from the helper alone: the failure is recorded, but the
  // calling test runs on.
  void WriteConfig(const std::string& server, const std::string& device_id,
                   const std::string& token) {
    const PlayerConfig c{.server = server, .device_id = device_id, .token = token};
    ASSERT_TRUE(atomicWrite(dir / "player.json", WriteJsonIndented(c, "  ").value(), kMode));
  }
  void WriteCache(const PlayerCache& cache) {
    ASSERT_TRUE(atomicWrite(dir / "cache.json", WriteJson(cache).value(), kMode));
  }
  // A cache that passes validation but is not yet in normal form: the title has spaces around it,
  // one tenant name starts with a space, and suite 305 stands before 100. The loading test needs
  // that difference between the file and the loaded cache.
  static PlayerCache ValidCache() {
    PlayerCache c;
    c.snapshot.emplace();
    c.snapshot->revision = 4;
    c.snapshot->published_at = Time::FromUnix(1735689600);
    // The reference points into the snapshot, so emplace() has to come first and the snapshot must
    // not be replaced while d is in use.
    Directory& d = c.snapshot->directory;
    d.title = "  Harbor Point ";
    d.timezone = "America/Chicago";
    d.background = "#102030";
    d.foreground = "#FFFFFF";
    d.weather_label = "Chicago Loop";
    d.latitude = 41.8781;
    d.longitude = -87.6298;
    d.weather_enabled = true;
    d.tenants = std::vector<Tenant>{{"t2", "305", " Cobalt Studio"}, {"t1", "100", "Acme Dental"}};
    c.weather = Weather{.temperature = 41,
                        .unit = "F",
                        .description = "Cloudy",
                        .as_of = Time::FromUnix(1735689000),
                        .valid_until = Time::FromUnix(1735692600),
                        .latitude = 41.8781,
                        .longitude = -87.6298};
    c.synced_at = Time::FromUnix(1735689700);
    return c;
  }

  // Read and write for the owner alone. The test of a cut cache also checks that a refused start
  // leaves this mode unchanged.
  static constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write;
  TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it.
  fs::path dir = tmp.path();
};

// An empty device id is no error, unlike an empty or short token, and a missing cache.json gives a
// default PlayerCache.
TEST_F(NewPlayerTest, LoadsCredentialsWithAnEmptyDeviceIdAndNoCacheAsEmpty) {
  WriteConfig("https://directory.example.com", "", kToken);
  Result<std::unique_ptr<Player>> p = NewPlayer(dir);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(
      (*p)->config(),
      (PlayerConfig{.server = "https://directory.example.com", .device_id = "", .token = kToken}));
  EXPECT_EQ((*p)->cache(), PlayerCache{});
  // Loading must not write: an absent cache stays absent after a start.
  EXPECT_FALSE(fs::exists(dir / "cache.json"));
}

TEST_F(NewPlayerTest, LoadsTheCacheValidatedAndNormalised) {
  WriteConfig("http://127.0.0.1:9870", "dev-1", kToken);
  const PlayerCache written = ValidCache();
  WriteCache(written);
  Result<std::unique_ptr<Player>> p = NewPlayer(dir);
  ASSERT_TRUE(p) << p.error().message();

  // Validate changes the directory it is given, so running it over the written copy yields the
  // form the player should hold. The snapshot's other fields, the weather and the sync time must
  // come back exactly as written.
  PlayerCache want = written;
  ASSERT_TRUE(Validate(want.snapshot->directory));
  const PlayerCache got = (*p)->cache();
  EXPECT_EQ(got, want);
  // Fixed values, because the comparison above would also hold if Validate changed nothing: "
  // Harbor Point " loses its spaces and Acme Dental moves ahead of Cobalt Studio.
  EXPECT_EQ(got.snapshot->directory.title, "Harbor Point");
  EXPECT_EQ(got.snapshot->directory.tenants->front().name, "Acme Dental");
}

TEST_F(NewPlayerTest, CredentialFailures) {
  struct Case {
    std::string name;
    std::string file;  // player.json's content
    std::string want;
  };
  const auto config = [](const std::string& server, const std::string& token) {
    return WriteJsonIndented(PlayerConfig{.server = server, .device_id = "d", .token = token}, "  ")
        .value();
  };
  // Each case spoils one field and leaves the others valid, so the message can only come from that
  // field. Two are raw JSON so that the key is absent altogether; a missing token gets the same
  // answer as one of the wrong length.
  const Case kCases[] = {
      {"63-character token", config("https://directory.example.com", std::string(63, 'a')),
       "invalid player credential"},
      {"65-character token", config("https://directory.example.com", std::string(65, 'a')),
       "invalid player credential"},
      {"no token", R"({"server":"https://directory.example.com","deviceId":"d"})",
       "invalid player credential"},
      {"plain http elsewhere", config("http://directory.example.com", kToken), kHttpsRequired},
      {"server with a path", config("https://directory.example.com/x", kToken), kOriginError},
      {"no server", R"({"deviceId":"d","token":")" + kToken + "\"}", kOriginError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(atomicWrite(dir / "player.json", c.file, kMode));
    Result<std::unique_ptr<Player>> p = NewPlayer(dir);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// Nothing has been written yet, so the first start meets a missing player.json. Unlike a missing
// cache, that is an error, and its code and text are those of readFile. The second half does the
// same for text that does not parse.
TEST_F(NewPlayerTest, UnreadableCredentialsPassTheirErrorUp) {
  Result<std::unique_ptr<Player>> p = NewPlayer(dir);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(p.error().message(), readFile(dir / "player.json").error().message());

  const std::string broken = R"({"server":"https://directory.example.com",)";
  ASSERT_TRUE(atomicWrite(dir / "player.json", broken, kMode));
  PlayerConfig scratch;
  const Status parse = ReadJson(broken, scratch);
  ASSERT_FALSE(parse);
  p = NewPlayer(dir);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), parse.error().message());
}

TEST_F(NewPlayerTest, CacheCutInHalfStopsTheStartAndStaysOnDisk) {
  WriteConfig("https://directory.example.com", "dev-1", kToken);
  const std::string full = WriteJson(ValidCache()).value();
  // Half of a JSON object lacks its closing brace, so it cannot parse wherever the cut falls.
  const std::string half = full.substr(0, full.size() / 2);
  ASSERT_TRUE(atomicWrite(dir / "cache.json", half, kMode));

  Result<std::unique_ptr<Player>> p = NewPlayer(dir);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("cache is invalid; file preserved: "));
  PlayerCache scratch;
  // The parser's own message has to end the error, so the reason is not lost behind the prefix.
  EXPECT_THAT(p.error().message(), EndsWith(ReadJson(half, scratch).error().message()));
  // The bytes and the mode are both compared, since a start that rewrote or replaced the file
  // would break the promise in its message.
  EXPECT_EQ(readFile(dir / "cache.json").value(), half);
  EXPECT_EQ(modeOf(dir / "cache.json"), kMode);
}

TEST_F(NewPlayerTest, CachedDirectoryFailingValidationStopsTheStartWithItsMessage) {
  WriteConfig("https://directory.example.com", "dev-1", kToken);
  struct Case {
    std::string name;
    std::function<void(Directory&)> change;
  };
  // The changes are applied to a fresh ValidCache, so each case has a single fault. These files
  // parse well; only validation can refuse them.
  const Case kCases[] = {
      {"43 rows",
       [](Directory& d) {
         d.tenants = std::vector<Tenant>(43, Tenant{"", "1", "Row"});
       }},
      {"blank title", [](Directory& d) { d.title = "   "; }},
      {"unknown zone", [](Directory& d) { d.timezone = "Mars/Olympus"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PlayerCache cache = ValidCache();
    c.change(cache.snapshot->directory);
    WriteCache(cache);
    // Validate may alter its argument even when it fails, so it gets a copy; the cache itself is
    // compared with the file below.
    Directory copy = cache.snapshot->directory;
    const Status want = Validate(copy);
    ASSERT_FALSE(want);

    Result<std::unique_ptr<Player>> p = NewPlayer(dir);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), want.error().message());
    EXPECT_EQ(readFile(dir / "cache.json").value(), WriteJson(cache).value());
  }
}

TEST_F(NewPlayerTest, CacheWithoutSnapshotOrUnreadable) {
  WriteConfig("https://directory.example.com", "dev-1", kToken);
  // A cache with no snapshot (never synced a directory) loads as it is.
  PlayerCache bare;
  bare.synced_at = Time::FromUnix(1735689700);
  WriteCache(bare);
  Result<std::unique_ptr<Player>> p = NewPlayer(dir);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->cache(), bare);

  // A read error other than absence is passed up as it is, not taken for a
  // broken cache.
  fs::remove(dir / "cache.json");
  // A directory under the file's name exists but cannot be read as a file, which gives an error
  // other than absence whatever rights the test runs with.
  fs::create_directory(dir / "cache.json");
  p = NewPlayer(dir);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), readFile(dir / "cache.json").error().message());
}

}  // namespace
}  // namespace signage
