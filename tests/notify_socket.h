// NotifySocket: the service manager's end of the notify protocol, for tests.
// It binds a datagram socket at a path, or at an abstract name written with a
// leading '@', and hands out the datagrams the service sends to it.
//
// Every receive is bounded, so a service that never reports fails the test
// instead of hanging it. Thread safety: one thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace signage::test {

class NotifySocket {
 public:
  explicit NotifySocket(std::string name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& name() const { return name_; }

  // The next datagram, or nullopt when none came within timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

  // Receives until a datagram holds the line `assignment` (e.g. "READY=1")
  // and returns true, or false when none came within timeout. Datagrams
  // passed over are appended to *seen when given.
  bool WaitFor(std::string_view assignment, std::chrono::milliseconds timeout,
               std::string* seen = nullptr);

  static bool HasLine(std::string_view datagram, std::string_view line);

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace signage::test
