// PasswordHasher: the queue in which sign-ins and the owner's setup wait for
// a password hash, and the threads that compute them; and the hash itself
// with its parameters.
//
// A hash costs a core for a good part of a second by design, and anyone can
// ask for one. So hashing runs on threads of its own, at most `slots` at
// once, and requests wait for it in a bounded queue instead of on the HTTP
// workers: a storm of sign-ins slows only the sign-ins. The queue is bounded
// by count and by time: a job is refused at once when the queue is full, when
// its hash could not be done within max_wait (a reverse proxy gives up on a
// request after a minute or so, and a hash spent on a client that has gone is
// wasted), and once the hasher is stopped. A job whose asker has gone by the
// time a slot is free is dropped without its hash.
//
// One PasswordHasher per server. Thread safety: every method may be called
// from any thread. The done callbacks run on a hasher thread, or on the
// calling thread when Submit or Stop refuses the job; they must not call
// Stop or the destructor.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"

namespace signage {

inline constexpr int kPasswordIterations = 600000;
// Random bytes of a new salt; its text is twice as many hexadecimal characters.
inline constexpr std::size_t kPasswordSaltBytes = 16;

// PBKDF2-HMAC-SHA-256 of the password's bytes with the salt text's own bytes
// (not hex-decoded), 32-byte key, as 64 lower-case hexadecimal characters.
std::string passwordHash(std::string_view password, std::string_view salt,
                         int iterations = kPasswordIterations);

// A fresh salt: kPasswordSaltBytes random bytes as lower-case hexadecimal.
std::string newPasswordSalt();

// Computes the hash of password with salt; may return early, with any value,
// once stop is requested.
using HashFunction =
    std::function<std::string(std::string_view password, std::string_view salt, std::stop_token)>;

struct PasswordHasherOptions {
  // Hashes computed at once (1 to 64). The rest wait without spinning, so a
  // burst of sign-ins leaves a core for every other request.
  int slots = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  // Jobs waiting for a slot, beyond which Submit refuses. A job holds a
  // password of at most a few hundred bytes and its callback. With the
  // attempt limits, 256 is the whole allowance of 17 addresses.
  std::size_t queue_limit = 256;
  // Submit refuses a job whose hash is expected to be done later than this:
  // the time per hash times (jobs ahead of it / slots + 1). Well under the
  // minute after which reverse proxies commonly give up on a request.
  std::chrono::milliseconds max_wait{30000};
  // The time per hash assumed until one is measured; after that each
  // measured hash moves the estimate a quarter of the way to itself.
  std::chrono::milliseconds first_estimate{1000};
  // Iterations of PBKDF2. Only tests lower it, to keep sign-ins fast; hashes
  // made with another count do not verify.
  int iterations = kPasswordIterations;
  // Replaces PBKDF2 (and iterations); for tests.
  HashFunction hash = {};
};

class PasswordHasher {
 public:
  // Receives the hash, or why there is none: kUnavailable when the queue
  // was full or too slow, or the asker had gone; kCancelled when the hasher
  // was stopped first.
  using Done = std::function<void(Result<std::string>)>;

  // clock measures the hashes; not owned, must outlive *this.
  PasswordHasher(const MonotonicClock& clock, PasswordHasherOptions options);
  // Stops, then waits for the running hashes to return.
  ~PasswordHasher();

  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // Queues a hash of password with salt; done is called exactly once. Once
  // stop is requested on gone, nobody wants the hash: a job not yet started
  // ends with kUnavailable instead.
  void Submit(std::string password, std::string salt, Done done, std::stop_token gone = {});

  // Refuses every queued job and every later one, and asks the running
  // hashes to stop. Returns without waiting for them.
  void Stop();

 private:
  struct Job {
    std::string password;
    std::string salt;
    Done done;
    std::stop_token gone;
  };

  // When a job submitted now is expected to be done, from now. Needs mu_.
  std::chrono::nanoseconds expectedWait() const;
  void work(std::stop_token stop);

  // Constant after construction.
  const MonotonicClock& clock_;  // not owned
  const std::size_t slots_;
  const std::size_t queue_limit_;
  const std::chrono::nanoseconds max_wait_;
  const HashFunction hash_;

  std::mutex mu_;
  std::condition_variable_any ready_;  // a job was queued
  // Protected by mu_.
  std::deque<Job> queue_;
  std::size_t running_ = 0;            // jobs taken from the queue and not yet done
  std::chrono::nanoseconds per_hash_;  // the estimate of one hash's time
  bool measured_ = false;              // per_hash_ comes from a hash, not the guess
  bool stopped_ = false;

  std::vector<std::jthread> threads_;  // last: they use the members above
};

}  // namespace signage
