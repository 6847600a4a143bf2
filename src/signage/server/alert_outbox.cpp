/*
 * Keeps one queue of unsent messages per channel and decides when each may be tried. A message
 * enters through Add, leaves its queue through TakeDue while it is being sent, and returns through
 * Finish only if it failed and may be tried again. A job that is out is not counted in its queue,
 * so Finish has to check the capacity anew.
 */
#include "signage/server/alert_outbox.h"

#include <algorithm>
#include <utility>

namespace signage {

std::chrono::minutes retryDelay(int failed, const OutboxOptions& options) {
  std::chrono::minutes d = options.first_delay;
  // With delays of 1 and 30 minutes the waits are 1, 2, 4, 8, 16 and then 30: the sixth doubles to
  // 32 and is cut below. Stopping at max_delay also keeps d from overflowing after many failures.
  for (int i = 1; i < failed && d < options.max_delay; ++i) d *= 2;
  return std::min(d, options.max_delay);
}

std::optional<std::string> AlertOutbox::Add(AlertChannel channel, AlertMessage message,
                                            const Time& now) {
  std::deque<AlertJob>& q = queue(channel);
  std::optional<std::string> dropped;
  // With no room at all the new message itself is the dropped one; going on would call front() on
  // an empty queue.
  if (options_.capacity == 0) return message.subject;
  if (q.size() >= options_.capacity) {
    dropped = std::move(q.front().message.subject);
    q.pop_front();
  }
  q.push_back(AlertJob{channel, std::move(message), 0, now});
  return dropped;
}

std::vector<AlertJob> AlertOutbox::TakeDue(const Time& now) {
  std::vector<AlertJob> due;
  for (std::deque<AlertJob>* q : {&email_, &webhook_}) {
    for (auto it = q->begin(); it != q->end();) {
      // A job waiting for its retry is passed over, so it does not block later ones that are due.
      if (it->due.After(now)) {
        ++it;
        continue;
      }
      due.push_back(std::move(*it));
      it = q->erase(it);
    }
  }
  return due;
}

DeliveryOutcome AlertOutbox::Finish(AlertJob job, const Status& result, std::string detail,
                                    const Time& now) {
  ++job.attempts;
  DeliveryOutcome out{.at = now,
                      .ok = bool(result),
                      .test = false,
                      .subject = job.message.subject,
                      .detail = std::move(detail),
                      .attempts = job.attempts,
                      .retry_at = std::nullopt};
  std::deque<AlertJob>& q = queue(job.channel);
  // A full channel drops its oldest message, which this one is.
  if (result || job.attempts >= options_.max_attempts || q.size() >= options_.capacity) return out;
  job.due = now.Add(retryDelay(job.attempts, options_));
  out.retry_at = job.due;
  // Back in its place by age, ahead of the messages that came after it.
  q.push_front(std::move(job));
  return out;
}

void AlertOutbox::Clear(AlertChannel channel) { queue(channel).clear(); }

std::size_t AlertOutbox::size(AlertChannel channel) const {
  return channel == AlertChannel::kEmail ? email_.size() : webhook_.size();
}

}  // namespace signage
