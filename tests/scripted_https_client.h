// ScriptedHttpsClient: an HttpsClient for tests that answers from a script
// instead of the network, and records every request it is sent.
//
// Each URL has a step of its own (exact match); any other URL gets 404 with
// "{}". A step is a reply or a transport error, and may:
//   - take time on a FakeClock, which the client advances, so that a time
//     limit can be tested without waiting: a step that takes longer than the
//     request's limit ends at the limit with kUnavailable "timed out";
//   - be held until the call's stop token fires, then end with kCancelled.
// The body cap and a stop before the call behave as in the real clients.
//
// Header-only. Thread safety: every method may be called from any thread; a
// held Send waits without holding the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "signage/net/https_client.h"
#include "tests/test_util.h"

namespace signage::test {

struct ScriptedStep {
  Result<HttpsReply> reply =
      HttpsReply{.status = 200, .location = "", .body = "", .body_truncated = false};
  std::chrono::milliseconds takes{0};  // on the client's clock, if it has one
  bool hold = false;                   // wait for the stop instead of replying
};

// What Send was given.
struct SentRequest {
  HttpsRequest request;
  std::size_t max_body = 0;
};

class ScriptedHttpsClient final : public HttpsClient {
 public:
  // clock: advanced by the steps that take time; null: they take none. Not
  // owned.
  explicit ScriptedHttpsClient(FakeClock* clock = nullptr) : clock_(clock) {}

  // The step for url, replacing any earlier one.
  void Set(std::string url, ScriptedStep step) {
    std::lock_guard lock(mu_);
    steps_[std::move(url)] = std::move(step);
  }

  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body,
                          std::stop_token stop) override {
    if (stop.stop_requested()) return Error::Cancelled("request cancelled");
    ScriptedStep step;
    {
      std::unique_lock lock(mu_);
      sent_.push_back({req, max_body});
      auto it = steps_.find(req.url);
      if (it != steps_.end()) {
        step = it->second;
      } else {
        step.reply =
            HttpsReply{.status = 404, .location = "", .body = "{}", .body_truncated = false};
      }
      if (step.hold) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, stop, [] { return false; });
        return Error::Cancelled("request cancelled");
      }
    }
    if (clock_ != nullptr && step.takes > std::chrono::milliseconds::zero()) {
      const auto limit = req.timeout.value_or(std::chrono::milliseconds::max());
      if (step.takes > limit) {
        clock_->Advance(limit);
        return Error::Unavailable("the operation timed out");
      }
      clock_->Advance(step.takes);
    }
    if (step.reply && step.reply->body.size() > max_body) {
      step.reply->body.resize(max_body);
      step.reply->body_truncated = true;
    }
    return step.reply;
  }

  // Every request sent so far, in order.
  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const SentRequest& s : sent()) out.push_back(s.request.url);
    return out;
  }

  // Blocks until a held step waits (true), or for at most limit (false).
  bool AwaitHeld(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
  }

 private:
  FakeClock* const clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Protected by mu_.
  std::map<std::string, ScriptedStep> steps_;
  std::vector<SentRequest> sent_;
  int held_ = 0;
};

}  // namespace signage::test
