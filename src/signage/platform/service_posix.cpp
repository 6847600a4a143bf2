// The service dispatcher on POSIX: the service manager's notify protocol.
//
// The manager names a datagram socket in NOTIFY_SOCKET (a path, or an
// abstract name written with a leading '@'); each status report becomes one
// datagram of NAME=value lines. The stop control arrives as SIGTERM, which
// the process's stop signal carries here, and the exit code becomes the
// process's exit status.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "signage/base/log.h"
#include "signage/platform/errno_text.h"
#include "signage/platform/service.h"

namespace signage {
namespace {

constexpr char kNotifySocketVariable[] = "NOTIFY_SOCKET";

// The notify message for a status, or empty when the manager is not told.
// STOPPED needs no message: the process ends right after with its status.
std::string notifyMessage(const ServiceStatus& status) {
  switch (status.current_state) {
    case kServiceStartPending:
      return "STATUS=Starting";
    case kServiceRunning:
      return "READY=1\nSTATUS=Running";
    case kServiceStopPending:
      return "STOPPING=1\nSTATUS=Stopping";
    default:
      return "";
  }
}

// A datagram socket connected to the manager's notify socket.
class NotifyChannel {
 public:
  static Result<std::unique_ptr<NotifyChannel>> Connect(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name[0] != '/' && name[0] != '@') {
      return Error::InvalidArgument("notify socket \"" + name +
                                    "\": neither a path nor an abstract name");
    }
    if (name.size() >= sizeof addr.sun_path) {
      return Error::InvalidArgument("notify socket \"" + name + "\": name too long");
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';  // abstract: no terminating NUL is counted
    } else {
      ++len;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::Internal("notify socket: " + errnoText(errno));
    std::unique_ptr<NotifyChannel> channel(new NotifyChannel(fd));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      return Error::Unavailable("connect to notify socket " + name + ": " + errnoText(errno));
    }
    return channel;
  }

  ~NotifyChannel() { ::close(fd_); }
  NotifyChannel(const NotifyChannel&) = delete;
  NotifyChannel& operator=(const NotifyChannel&) = delete;

  Status Send(const std::string& message) {
    for (;;) {
      if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) >= 0) return {};
      if (errno != EINTR) return Error::Unavailable("notify the service manager: " + errnoText(errno));
    }
  }

 private:
  explicit NotifyChannel(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace

Status runServiceDispatcher(std::string_view name, ServiceHandler& handler, std::stop_token stop) {
  const char* socket_name = std::getenv(kNotifySocketVariable);
  if (socket_name == nullptr || *socket_name == '\0') {
    return Error::Unavailable(
        "not started by the service manager: no notify socket (NOTIFY_SOCKET is not set)");
  }
  Result<std::unique_ptr<NotifyChannel>> channel = NotifyChannel::Connect(socket_name);
  if (!channel) return channel.error();

  ChangeRequestQueue requests;
  std::mutex mu;
  ServiceStatus last;  // protected by mu: the status a change request carries
  const StatusReporter report = [&](const ServiceStatus& status) {
    {
      std::lock_guard lock(mu);
      last = status;
    }
    const std::string message = notifyMessage(status);
    if (message.empty()) return;
    // The service goes on without the manager hearing of it; the log says why.
    if (Status s = (*channel)->Send(message); !s) Log(s.error().message());
  };
  // Destroyed before everything it touches; fires at once when stop is
  // already requested.
  std::stop_callback on_stop(stop, [&] {
    ChangeRequest request{.control = kControlStop, .current_status = {}};
    {
      std::lock_guard lock(mu);
      request.current_status = last;
    }
    requests.Push(request);
  });

  ServiceExit exit;
  try {
    std::thread task([&] { exit = handler.Execute({std::string(name)}, requests, report); });
    task.join();
  } catch (const std::system_error& e) {
    return Error::Internal("start the service: " + errnoText(e.code().value()));
  }
  if (exit.exit_code == 0) return {};
  return Error::Internal(std::string("service stopped with ") +
                         (exit.service_specific ? "service-specific " : "") + "exit code " +
                         std::to_string(exit.exit_code));
}

}  // namespace signage
