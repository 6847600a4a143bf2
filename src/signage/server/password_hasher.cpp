/*
 * Hashes passwords on low-priority threads fed by one bounded queue. Submit either refuses a job
 * on the calling thread or queues it and wakes a worker; work takes jobs in arrival order, hashes
 * with mu_ released and hands the result to done. The measured times feed the estimate by which
 * Submit refuses further jobs. Stop empties the queue under the same lock that sets stopped_, so
 * no job can slip in behind it and stay unanswered.
 */
#include "signage/server/password_hasher.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "signage/base/ascii.h"
#include "signage/platform/crypto.h"
#include "signage/platform/thread_priority.h"
#include "signage/platform/tokens.h"

namespace signage {

std::string passwordHash(std::string_view password, std::string_view salt, int iterations) {
  unsigned char key[32];
  // A failure ends the process, as the returned string has no way to say that there is no hash.
  if (Status s = pbkdf2Sha256(password, salt, static_cast<uint32_t>(iterations), key); !s) {
    std::fprintf(stderr, "fatal: PBKDF2 failed: %s\n", s.error().message().c_str());
    std::abort();
  }
  return HexLower(key, sizeof key);
}

std::string newPasswordSalt() { return token(kPasswordSaltBytes); }

PasswordHasher::PasswordHasher(const MonotonicClock& clock, PasswordHasherOptions options)
    : clock_(clock),
      slots_(static_cast<std::size_t>(std::clamp(options.slots, 1, 64))),
      queue_limit_(options.queue_limit),
      max_wait_(options.max_wait),
      hash_(options.hash
                ? std::move(options.hash)
                : [iterations = options.iterations](
                      std::string_view password, std::string_view salt,
                      std::stop_token) { return passwordHash(password, salt, iterations); }),
      per_hash_(options.first_estimate) {
  for (std::size_t i = 0; i < slots_; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

// After this body threads_ is destroyed first, being the last member, and each jthread joins while
// the queue and mutex still exist.
PasswordHasher::~PasswordHasher() { Stop(); }

std::chrono::nanoseconds PasswordHasher::expectedWait() const {
  // With 4 slots and 9 jobs ahead, 9 / 4 + 1 = 3 rounds: 3 s at 1 s a hash.
  const std::size_t ahead = running_ + queue_.size();
  return per_hash_ * static_cast<int64_t>(ahead / slots_ + 1);
}

void PasswordHasher::Submit(std::string password, std::string salt, Done done,
                            std::stop_token gone) {
  std::unique_lock lock(mu_);
  std::optional<Error> refused;
  if (stopped_) {
    refused = Error::Cancelled("stopping");
  } else if (gone.stop_requested()) {
    refused = Error::Unavailable("gone");
  } else if (queue_.size() >= queue_limit_ || expectedWait() > max_wait_) {
    refused = Error::Unavailable("busy");
  }
  if (refused) {
    // done runs without mu_, so it may call Submit again without deadlock.
    lock.unlock();
    done(std::move(*refused));
    return;
  }
  queue_.push_back(Job{std::move(password), std::move(salt), std::move(done), std::move(gone)});
  lock.unlock();
  ready_.notify_one();
}

void PasswordHasher::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // This also wakes idle workers: their wait ends on an empty queue and they return.
  for (std::jthread& t : threads_) t.request_stop();
  for (Job& job : dropped) job.done(Error::Cancelled("stopping"));
}

void PasswordHasher::work(std::stop_token stop) {
  // A hash takes a core for a good part of a second; requests that only read
  // memory must not queue behind it for the processor either.
  lowerThreadPriority();
  while (true) {
    Job job;
    bool gone = false;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      gone = job.gone.stop_requested();
      // Counted in the same locked step as the pop, so expectedWait never misses the job.
      if (!gone) ++running_;
    }
    if (gone) {
      job.done(Error::Unavailable("gone"));
      continue;
    }
    const auto start = clock_.SteadyNow();
    std::string hash = hash_(job.password, job.salt, stop);
    const std::chrono::nanoseconds took = clock_.SteadyNow() - start;
    {
      std::lock_guard lock(mu_);
      --running_;
      if (!stop.stop_requested()) {
        // The first measurement replaces the guess outright; later, an estimate of 800 ms and a
        // hash of 1200 ms give 900 ms.
        per_hash_ = measured_ ? per_hash_ + (took - per_hash_) / 4 : took;
        measured_ = true;
      }
    }
    // A hash cut short by the stop is no hash; one that finished anyway is
    // not used either, so that nothing is signed in or set up mid-stop.
    if (stop.stop_requested()) {
      job.done(Error::Cancelled("stopping"));
    } else {
      job.done(std::move(hash));
    }
  }
}

}  // namespace signage
