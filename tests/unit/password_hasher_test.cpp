#include "signage/server/password_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/blocking_hash.h"

namespace signage {
namespace {

using namespace std::chrono_literals;

// The results handed to done callbacks, in arrival order.
class Results {
 public:
  PasswordHasher::Done Collect() {
    return [this](Result<std::string> r) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  std::vector<Result<std::string>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; })) {
      ADD_FAILURE() << "only " << got_.size() << " of " << n << " results arrived";
    }
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result<std::string>> got_;
};

std::size_t count(const std::vector<Result<std::string>>& results, ErrorCode code) {
  return std::count_if(results.begin(), results.end(), [&](const Result<std::string>& r) {
    return !r && r.error().code() == code;
  });
}

TEST(PasswordHasherTest, RunsAtMostItsSlotsAndRefusesBeyondTheQueue) {
  test::BlockingHash hash;
  hash.Arm();
  Results results;
  {
    PasswordHasher hasher({.slots = 2, .queue_limit = 3, .hash = hash.Function()});
    for (int i = 0; i < 2; ++i) hasher.Submit("password", "salt", results.Collect());
    ASSERT_TRUE(hash.WaitEntered(2));
    // Both slots are taken: three wait, the sixth is refused at once.
    for (int i = 0; i < 4; ++i) hasher.Submit("password", "salt", results.Collect());
    std::vector<Result<std::string>> now = results.WaitFor(1);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(count(now, ErrorCode::kUnavailable), 1u);

    hash.Release();
    now = results.WaitFor(6);
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(hash.MostAtOnce(), 2);
    for (std::size_t i = 1; i < now.size(); ++i) {
      ASSERT_TRUE(now[i]) << now[i].error().message();
      EXPECT_EQ(*now[i], passwordHash("password", "salt", 1));
    }
  }
}

TEST(PasswordHasherTest, StopAnswersEveryWaitingAndLaterJobAndEndsRunningHashes) {
  test::BlockingHash hash;  // never released: only the stop ends the running hash
  hash.Arm();
  Results results;
  PasswordHasher hasher({.slots = 1, .queue_limit = 10, .hash = hash.Function()});
  for (int i = 0; i < 4; ++i) hasher.Submit("password", "salt", results.Collect());
  ASSERT_TRUE(hash.WaitEntered(1));

  hasher.Stop();
  hasher.Submit("password", "salt", results.Collect());
  const std::vector<Result<std::string>> got = results.WaitFor(5);
  // None of them is a hash: a hash cut short by the stop is no answer either.
  EXPECT_EQ(count(got, ErrorCode::kCancelled), 5u);
}

}  // namespace
}  // namespace signage
