#include "signage/server/password_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "tests/blocking_hash.h"
#include "tests/test_util.h"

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
  FakeClock clock;
  test::BlockingHash hash;
  hash.Arm();
  Results results;
  {
    PasswordHasher hasher(clock, {.slots = 2, .queue_limit = 3, .hash = hash.Function()});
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
  FakeClock clock;
  test::BlockingHash hash;  // never released: only the stop ends the running hash
  hash.Arm();
  Results results;
  PasswordHasher hasher(clock, {.slots = 1, .queue_limit = 10, .hash = hash.Function()});
  for (int i = 0; i < 4; ++i) hasher.Submit("password", "salt", results.Collect());
  ASSERT_TRUE(hash.WaitEntered(1));

  hasher.Stop();
  hasher.Submit("password", "salt", results.Collect());
  const std::vector<Result<std::string>> got = results.WaitFor(5);
  // None of them is a hash: a hash cut short by the stop is no answer either.
  EXPECT_EQ(count(got, ErrorCode::kCancelled), 5u);
}

// A job is refused once its hash could not be done within max_wait: first by
// the guessed time per hash, then by the measured one. The hash here takes
// 4 s of the fake clock once let through.
TEST(PasswordHasherTest, RefusesAJobThatWouldWaitLongerThanTheBound) {
  FakeClock clock;
  test::BlockingHash blocking;
  Results results;
  PasswordHasher hasher(
      clock, {.slots = 1,
              .queue_limit = 100,
              .max_wait = 10s,
              .first_estimate = 2s,
              .hash = [&clock, inner = blocking.Function()](
                          std::string_view password, std::string_view salt, std::stop_token stop) {
                std::string hash = inner(password, salt, stop);
                clock.Advance(4s);
                return hash;
              }});
  blocking.Arm();
  hasher.Submit("password", "salt", results.Collect());
  ASSERT_TRUE(blocking.WaitEntered(1));
  // At a guessed 2 s a hash, the job behind four others is done in 10 s; the
  // one behind five would take 12.
  for (int i = 0; i < 5; ++i) hasher.Submit("password", "salt", results.Collect());
  EXPECT_EQ(count(results.WaitFor(1), ErrorCode::kUnavailable), 1u);
  blocking.Release();
  std::vector<Result<std::string>> got = results.WaitFor(6);
  EXPECT_EQ(count(got, ErrorCode::kUnavailable), 1u);

  // Measured at 4 s a hash, only the first two of four fit.
  blocking.Arm();
  for (int i = 0; i < 4; ++i) hasher.Submit("password", "salt", results.Collect());
  blocking.Release();
  got = results.WaitFor(10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(count(got, ErrorCode::kUnavailable), 3u);
  for (const Result<std::string>& r : got) {
    if (r) {
      EXPECT_EQ(*r, passwordHash("password", "salt", 1));
    }
  }
}

// Nobody waits for the hash of a job whose asker has gone: it is not
// computed, whether the asker went before Submit or while the job waited.
TEST(PasswordHasherTest, SpendsNoHashOnAJobWhoseAskerHasGone) {
  FakeClock clock;
  test::BlockingHash blocking;
  std::atomic<int> hashed = 0;
  Results results;
  PasswordHasher hasher(
      clock, {.slots = 1,
              .queue_limit = 10,
              .hash = [&hashed, inner = blocking.Function()](
                          std::string_view password, std::string_view salt, std::stop_token stop) {
                ++hashed;
                return inner(password, salt, stop);
              }});
  std::stop_source gone_before;
  gone_before.request_stop();
  hasher.Submit("password", "salt", results.Collect(), gone_before.get_token());
  std::vector<Result<std::string>> got = results.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(count(got, ErrorCode::kUnavailable), 1u);

  blocking.Arm();
  hasher.Submit("password", "salt", results.Collect());
  ASSERT_TRUE(blocking.WaitEntered(1));
  std::stop_source gone_while_queued;
  hasher.Submit("password", "salt", results.Collect(), gone_while_queued.get_token());
  hasher.Submit("password", "salt", results.Collect(), std::stop_source().get_token());
  gone_while_queued.request_stop();
  blocking.Release();
  got = results.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(count(got, ErrorCode::kUnavailable), 2u);
  EXPECT_EQ(hashed.load(), 2);
}

}  // namespace
}  // namespace signage
