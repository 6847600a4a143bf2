#include "signage/server/password_hasher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "signage/base/ascii.h"
#include "signage/platform/crypto.h"
#include "signage/platform/tokens.h"
#include "signage/platform/thread_priority.h"

namespace signage {

std::string passwordHash(std::string_view password, std::string_view salt, int iterations) {
  unsigned char key[32];
  if (Status s = pbkdf2Sha256(password, salt, static_cast<uint32_t>(iterations), key); !s) {
    std::fprintf(stderr, "fatal: PBKDF2 failed: %s\n", s.error().message().c_str());
    std::abort();
  }
  return HexLower(key, sizeof key);
}

std::string newPasswordSalt() { return token(kPasswordSaltBytes); }

PasswordHasher::PasswordHasher(PasswordHasherOptions options)
    : queue_limit_(options.queue_limit),
      hash_(options.hash ? std::move(options.hash)
                         : [iterations = options.iterations](std::string_view password,
                                                             std::string_view salt,
                                                             std::stop_token) {
                             return passwordHash(password, salt, iterations);
                           }) {
  const int slots = std::clamp(options.slots, 1, 64);
  for (int i = 0; i < slots; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

PasswordHasher::~PasswordHasher() { Stop(); }

void PasswordHasher::Submit(std::string password, std::string salt, Done done) {
  std::unique_lock lock(mu_);
  if (stopped_ || queue_.size() >= queue_limit_) {
    const bool stopping = stopped_;
    lock.unlock();
    done(stopping ? Error::Cancelled("stopping") : Error::Unavailable("busy"));
    return;
  }
  queue_.push_back(Job{std::move(password), std::move(salt), std::move(done)});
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
  for (std::jthread& t : threads_) t.request_stop();
  for (Job& job : dropped) job.done(Error::Cancelled("stopping"));
}

void PasswordHasher::work(std::stop_token stop) {
  // A hash takes a core for a good part of a second; requests that only read
  // memory must not queue behind it for the processor either.
  lowerThreadPriority();
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string hash = hash_(job.password, job.salt, stop);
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
