/*
 * Receives datagrams of newline-separated assignments on a Unix socket bound to a given name.
 * WaitFor draws datagrams through Receive until HasLine finds the wanted line in one or the time
 * is up.
 */
#include "tests/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace signage::test {

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd_ < 0 || name_.empty() || name_.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "notify socket " << name_ << ": " << std::strerror(errno);
    return;
  }
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  // The exact length matters for an abstract name, where every byte counted is part of the name:
  // "@ab" must bind 3 bytes after the offset, not a zero-padded array.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (name_[0] == '@') {
    // A leading zero byte selects Linux's abstract namespace, which leaves no file behind.
    addr.sun_path[0] = '\0';
  } else {
    // A file path also counts its terminating zero, present because addr starts zeroed.
    ++len;
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ADD_FAILURE() << "bind " << name_ << ": " << std::strerror(errno);
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty() && name_[0] == '/') ::unlink(name_.c_str());
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so that interrupted calls do not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(got));
  }
}

bool NotifySocket::WaitFor(std::string_view assignment, std::chrono::milliseconds timeout,
                           std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Datagrams that do not match are used up; a later call will not see them, only seen keeps
    // their text.
    std::optional<std::string> d = Receive(left);
    if (!d) return false;
    if (seen != nullptr) *seen += *d + "|";
    if (HasLine(*d, assignment)) return true;
  }
}

bool NotifySocket::HasLine(std::string_view datagram, std::string_view line) {
  while (!datagram.empty()) {
    const std::size_t end = datagram.find('\n');
    // The whole line must be equal: "READY=1" does not match "READY=10".
    if (datagram.substr(0, end) == line) return true;
    if (end == std::string_view::npos) break;
    datagram.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace signage::test
