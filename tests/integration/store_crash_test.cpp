// Crash safety of the state file: a process that keeps changing the store is
// killed with SIGKILL at random moments; every time, state.json must parse and
// hold the last change the process saw acknowledged, or the one after it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "signage/json.h"
#include "signage/store.h"
#include "tests/test_util.h"

namespace signage {
namespace {

// Runs in the child: acknowledges each applied change by writing its number
// to the pipe after Update returned.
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
    if (write(ack_fd, &n, sizeof n) != sizeof n) _exit(4);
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
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  constexpr int kRuns = 100;
  int torn_between = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      changeForever(tmp.path(), fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    int64_t acked = -1, n;
    while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    close(fds[0]);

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
  }
  // Not asserted (it depends on timing), but shows the kill landed mid-write.
  std::printf("kills that landed between the write and its acknowledgement: %d of %d\n",
              torn_between, kRuns);
}

}  // namespace
}  // namespace signage
