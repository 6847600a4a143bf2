// The player's sync against the real POSIX file system: the mode of the
// cache file and a rename that the file system refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/platform/files.h"
#include "signage/player/player.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

// A paired player against the scripted server.
class SyncOncePosixTest : public test::PlayerFixture {};

TEST_F(SyncOncePosixTest, TheCacheFileIsTheOwnersOnly) {
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  EXPECT_EQ(fs::status(dir() / "cache.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A failure of the real file system that no privilege bypasses: a rename
// never replaces a directory.
TEST_F(SyncOncePosixTest, ADirectoryInPlaceOfTheCacheFileFailsTheWrite) {
  ASSERT_NO_FATAL_FAILURE(storeSnapshot(4, 70));
  const PlayerCache before = player_->cache();
  fs::remove(dir() / "cache.json");
  fs::create_directories(dir() / "cache.json" / "occupied");

  client_->Reply(SyncResponse{test::makeSnapshot(5), test::makeWeather(50), 300, clock_.Now()});
  Result<bool> r = player_->syncOnce({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("cannot persist content: ", 0), 0u) << r.error().message();
  EXPECT_EQ(player_->cache(), before);
  // No temporary file is left behind.
  for (const fs::directory_entry& e : fs::directory_iterator(dir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".pending-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace signage
