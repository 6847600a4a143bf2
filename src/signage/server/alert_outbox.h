// AlertOutbox: the messages waiting to be delivered over each channel, with
// their retries. A failed delivery is tried again after a back-off that
// doubles from first_delay up to max_delay, and given up after max_attempts
// tries; a full channel drops its oldest message to take a new one. It only
// keeps the schedule: sending is the caller's, who takes the due jobs out,
// sends them with no lock held, and brings each back through Finish.
//
// Not thread-safe: the alert engine guards its one outbox with its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/server/alert_message.h"

namespace signage {

enum class AlertChannel { kEmail, kWebhook };

struct OutboxOptions {
  std::size_t capacity = 50;  // messages per channel
  int max_attempts = 8;       // about two hours of tries with the delays below
  std::chrono::minutes first_delay{1};
  std::chrono::minutes max_delay{30};
};

// The wait after `failed` failed tries (1 or more) before the next one:
// first_delay * 2^(failed - 1), at most max_delay.
std::chrono::minutes retryDelay(int failed, const OutboxOptions& options);

struct AlertJob {
  AlertChannel channel = AlertChannel::kEmail;
  AlertMessage message;
  int attempts = 0;  // tries made so far
  Time due;          // when the next try may start
};

// How the last delivery over a channel went.
struct DeliveryOutcome {
  Time at;
  bool ok = false;
  bool test = false;
  std::string subject;
  std::string detail;            // what was done, or the refusal as the peer gave it
  int64_t attempts = 0;          // tries made for this message
  std::optional<Time> retry_at;  // the next try of a failed message, if one is left
  friend bool operator==(const DeliveryOutcome&, const DeliveryOutcome&) = default;
};

class AlertOutbox {
 public:
  explicit AlertOutbox(OutboxOptions options = {}) : options_(options) {}

  // Queues message for channel, due at now. When the channel already holds
  // capacity messages its oldest is dropped, and its subject returned.
  std::optional<std::string> Add(AlertChannel channel, AlertMessage message, const Time& now);

  // Takes out every job due at now, oldest first, channel by channel.
  std::vector<AlertJob> TakeDue(const Time& now);

  // Brings back a job that TakeDue gave out after its try ended with
  // result: on success, or once max_attempts tries failed, it is done; else
  // it waits for its next try. Returns the outcome to show.
  DeliveryOutcome Finish(AlertJob job, const Status& result, std::string detail, const Time& now);

  // Drops every job of channel (it was switched off).
  void Clear(AlertChannel channel);

  std::size_t size(AlertChannel channel) const;

 private:
  std::deque<AlertJob>& queue(AlertChannel c) {
    return c == AlertChannel::kEmail ? email_ : webhook_;
  }

  const OutboxOptions options_;
  std::deque<AlertJob> email_;
  std::deque<AlertJob> webhook_;
};

}  // namespace signage
