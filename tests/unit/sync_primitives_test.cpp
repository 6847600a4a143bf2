// The standard library's semaphores, which stop callbacks wait on when they
// are removed while running on another thread and which bound the password
// hashing, must not lose a wake-up. The Windows build's default
// implementation did: a thread could sleep for ever on a release that had
// already happened, so a listener's stop hung in about half the runs. Run
// on every platform; the Windows build is the one that needs it.
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

namespace signage {
namespace {

TEST(SyncPrimitivesTest, SemaphoreHandsOffBetweenThreadsWithoutLosingAWakeUp) {
  std::binary_semaphore ping{0};
  std::binary_semaphore pong{0};
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.acquire();
      pong.release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.release();
    pong.acquire();
  }
  other.join();
}

}  // namespace
}  // namespace signage
