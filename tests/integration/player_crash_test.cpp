// Crash safety of the player's cache: a player storing a stream of new
// snapshots is killed with SIGKILL at random moments; every time it must
// start again from a cache.json that parses and validates, holding the last
// snapshot it acknowledged or the one after it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "signage/player/player.h"
#include "tests/crash_runner.h"
#include "tests/player_fakes.h"

namespace signage {
namespace {

// A server that answers every sync with the snapshot after the one the
// player holds.
class EndlessSnapshots final : public HttpsClient {
 public:
  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t, std::stop_token) override {
    SyncRequest sync;
    if (Status s = ReadJson(req.body, sync); !s) return s.error();
    SyncResponse reply;
    reply.snapshot = test::makeSnapshot(sync.revision + 1, 42);
    reply.weather = test::makeWeather(40 + sync.revision % 20);
    reply.poll_seconds = 300;
    reply.server_time = Time::FromUnix(1735689000);
    Result<std::string> body = WriteJson(reply);
    if (!body) return body.error();
    return HttpsReply{200, "", std::move(*body), false};
  }
};

[[noreturn]] void syncForever(const std::filesystem::path& dir, int ack_fd) {
  Result<std::unique_ptr<Player>> player =
      NewPlayer(dir, PlayerOptions{.client = std::make_shared<EndlessSnapshots>()});
  if (!player) _exit(2);
  for (;;) {
    Result<bool> stored = (*player)->syncOnce({});
    if (!stored || !*stored) _exit(3);
    test::acknowledge(ack_fd, (*player)->cache().snapshot->revision);
  }
}

TEST(PlayerCrashTest, KilledPlayerRestartsFromAValidCache) {
  TempDir tmp;
  test::writePlayerConfig(tmp.path());
  constexpr int kRuns = 100;
  int torn_between = 0;
  test::killRepeatedly(
      kRuns, 4242, [&](int ack_fd) { syncForever(tmp.path(), ack_fd); },
      [&](int, int64_t acked) {
        // New reads and validates cache.json; any fault there fails it.
        Result<std::unique_ptr<Player>> player = NewPlayer(tmp.path());
        ASSERT_TRUE(player) << player.error().message();
        const PlayerCache cache = (*player)->cache();
        if (acked < 0) return;
        ASSERT_TRUE(cache.snapshot.has_value());
        const int64_t on_disk = cache.snapshot->revision;
        EXPECT_TRUE(on_disk == acked || on_disk == acked + 1) << on_disk << " vs acked " << acked;
        torn_between += on_disk == acked + 1;
        EXPECT_EQ(cache.snapshot->directory.tenants->size(), 42u);
      });
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    leftovers += entry.path().filename().string().starts_with(".pending-");
  }
  // Not asserted (both depend on timing): kills mid-write, and the temporary
  // files such kills leave behind (nothing reads them).
  std::printf("kills between the write and its acknowledgement: %d of %d; .pending- files left: %d\n",
              torn_between, kRuns, leftovers);
}

}  // namespace
}  // namespace signage
