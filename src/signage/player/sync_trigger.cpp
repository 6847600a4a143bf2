#include "signage/player/sync_trigger.h"

namespace signage {

void SyncTrigger::Fire() {
  std::lock_guard lock(mu_);
  ++asked_;
  // The waiter's stop callbacks only wake its condition variable, so this
  // runs them under mu_ without taking it again.
  if (waiting_ != nullptr) waiting_->request_stop();
}

bool SyncTrigger::SyncNow(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = ++asked_;
  if (waiting_ != nullptr) waiting_->request_stop();
  return ended_cv_.wait(lock, stop, [&] { return ended_ >= ticket; });
}

bool SyncTrigger::Wait(const Waiter& wait, std::stop_token stop, std::chrono::milliseconds d) {
  // The waiter sees one token that fires on the stop or on a request.
  std::stop_source woken;
  std::stop_callback forward(stop, [&woken] { woken.request_stop(); });
  {
    std::lock_guard lock(mu_);
    if (asked_ != begun_) return !stop.stop_requested();
    waiting_ = &woken;
  }
  wait(woken.get_token(), d);
  {
    std::lock_guard lock(mu_);
    waiting_ = nullptr;
  }
  return !stop.stop_requested();
}

bool SyncTrigger::Begin() {
  std::lock_guard lock(mu_);
  const bool asked = begun_ != asked_;
  begun_ = asked_;
  return asked;
}

void SyncTrigger::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = begun_;
  }
  ended_cv_.notify_all();
}

}  // namespace signage
