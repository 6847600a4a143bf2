// Crash safety of the state file: a process that keeps changing the store is
// killed with SIGKILL at random moments; every time, state.json must parse and
// hold the last change the process saw acknowledged, or the one after it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "signage/json/json_reader.h"
#include "signage/model/model_json.h"
#include "signage/store/store.h"
#include "tests/crash_runner.h"
#include "tests/test_util.h"

namespace signage {
namespace {

// Runs in the child: acknowledges each applied change after Update returned.
[[noreturn]] void changeForever(const std::filesystem::path& data, int ack_fd) {
  Result<std::unique_ptr<Store>> store = OpenStore(data);
  if (!store) _exit(2);
  int64_t n = (*store)->View()->buildings->front().draft_version;
  for (;;) {
    ++n;
    Status s = (*store)->Update([n](State& st) {
      st.buildings->front().draft_version = n;
      st.buildings->front().name = "Revision " + std::to_string(n);
      return Status{};
    });
    if (!s) _exit(3);
    test::acknowledge(ack_fd, n);
  }
}

TEST(StoreCrashTest, KilledWriterLeavesAnAcknowledgedState) {
  TempDir tmp;
  {
    auto store = std::move(*OpenStore(tmp.path()));
    ASSERT_TRUE(store->Update([](State& st) {
      st.buildings->front().name = "Revision " + std::to_string(st.buildings->front().draft_version);
      return Status{};
    }));
  }
  constexpr int kRuns = 100;
  int torn_between = 0;
  test::killRepeatedly(
      kRuns, 12345, [&](int ack_fd) { changeForever(tmp.path(), ack_fd); },
      [&](int, int64_t acked) {
        Result<std::string> text = readFile(tmp.path() / "state.json");
        ASSERT_TRUE(text.has_value());
        State st;
        Status parsed = ReadJson(*text, st);
        ASSERT_TRUE(parsed) << parsed.error().message();
        const int64_t on_disk = st.buildings->front().draft_version;
        if (acked >= 0) {
          EXPECT_TRUE(on_disk == acked || on_disk == acked + 1) << on_disk << " vs acked " << acked;
          torn_between += on_disk == acked + 1;
        }
        EXPECT_EQ(st.buildings->front().name, "Revision " + std::to_string(on_disk));
      });
  // Not asserted (it depends on timing), but shows the kill landed mid-write.
  std::printf("kills that landed between the write and its acknowledgement: %d of %d\n",
              torn_between, kRuns);
}

}  // namespace
}  // namespace signage
