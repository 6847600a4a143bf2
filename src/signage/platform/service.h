// Service-dispatcher seam: what the program needs of the operating system's
// service manager to run as a service, and the handler shape it drives.
//
// The vocabulary is the Windows service control manager's: status records
// with a current state, the controls accepted and exit codes, and change
// requests carrying a control code. Windows talks to the service control
// manager; POSIX speaks the service manager's notify protocol over the
// datagram socket named by NOTIFY_SOCKET, with SIGTERM as the stop control.
//
// Thread safety: ChangeRequestQueue may be used from any thread. A
// dispatcher runs one handler at a time per process; Execute runs on a thread
// the dispatcher starts while change requests arrive from another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/result.h"

namespace signage {

// Current states (the values of the Windows service status record).
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Controls accepted (a bit set).
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

// Control codes of change requests.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// A service running in a process of its own.
inline constexpr uint32_t kServiceWin32OwnProcess = 16;
// The Win32 exit code that says "see the service-specific exit code".
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// One status report, field for field the Windows service status record.
struct ServiceStatus {
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// One change request: the control code and the status last reported before
// the request was made.
struct ChangeRequest {
  uint32_t control = 0;
  ServiceStatus current_status;
};

// How the handler's Execute ended.
struct ServiceExit {
  bool service_specific = false;  // the code is the service's own, not a Win32 code
  uint32_t exit_code = 0;

  friend bool operator==(const ServiceExit&, const ServiceExit&) = default;
};

// The stream of change requests from the dispatcher to the handler: an
// unbounded first-in first-out queue, so that the dispatcher never blocks.
class ChangeRequestQueue {
 public:
  void Push(const ChangeRequest& request);
  // The oldest request, waiting for one; nullopt once stop has been requested
  // and no request was taken. A request already queued may be returned even
  // when stop has been requested.
  std::optional<ChangeRequest> Pop(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Protected by mu_.
  std::deque<ChangeRequest> requests_;
};

// Hands a status report to the service manager. It returns once the report
// has been taken over, so reports reach the manager in the order made.
using StatusReporter = std::function<void(const ServiceStatus&)>;

// A service: the dispatcher calls Execute once, on a thread of its own, and
// reports SERVICE_STOPPED with the returned exit codes after it returns.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // args are the start arguments; requests and report stay valid until
  // Execute returns. Execute is the only caller of report.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ChangeRequestQueue& requests,
                              const StatusReporter& report) = 0;
};

// The status record reported with SERVICE_STOPPED for exit: a service-specific
// code goes with the Win32 code ERROR_SERVICE_SPECIFIC_ERROR.
ServiceStatus stoppedStatus(const ServiceExit& exit);

// Connects the process to the service manager as the service `name` in a
// process of its own and runs handler.Execute on a thread of its own, passing
// on change requests and status reports; returns after Execute has returned
// and the stop has been reported.
//
// Fails at once, before Execute is called, when the process was not started
// by the service manager (Windows: the service control manager cannot be
// reached; POSIX: NOTIFY_SOCKET is unset or empty) or the connection cannot
// be made.
//
// POSIX only: stop is the process's stop signal (SIGTERM) and turns into a
// stop control; the process's exit status is the exit code, so a nonzero code
// comes back as an error that names it. Windows ignores stop: the service
// control manager sends its own stop and shutdown controls, and the result is
// success once SERVICE_STOPPED has been reported, whatever the exit code.
Status runServiceDispatcher(std::string_view name, ServiceHandler& handler, std::stop_token stop);

}  // namespace signage
