// The platform-neutral pieces of the service-dispatcher seam.
#include "signage/platform/service.h"

namespace signage {

// Carries change requests between threads in a locked queue and turns a handler's exit into the
// final status record.
void ChangeRequestQueue::Push(const ChangeRequest& request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ChangeRequestQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return !requests_.empty(); });
  // The wait ends with a request or a stop, so empty here means stop.
  if (requests_.empty()) return std::nullopt;
  ChangeRequest next = requests_.front();
  requests_.pop_front();
  return next;
}

// Service-specific code 7 gives 1066 and 7; a plain 7 gives 7 and 0.
ServiceStatus stoppedStatus(const ServiceExit& exit) {
  ServiceStatus s;
  s.current_state = kServiceStopped;
  if (exit.service_specific) {
    s.win32_exit_code = kErrorServiceSpecificError;
    s.service_specific_exit_code = exit.exit_code;
  } else {
    s.win32_exit_code = exit.exit_code;
  }
  return s;
}

}  // namespace signage
