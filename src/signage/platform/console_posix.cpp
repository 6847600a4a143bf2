/*
 * Reads a line from standard input while staying open to cancellation. A stop request writes a
 * byte to a private pipe, and the read loop polls that pipe together with standard input, so it
 * wakes even when nobody types. Chunks gather in a string until a line feed arrives.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "signage/platform/console.h"

namespace signage {
namespace {

class WakePipe {
 public:
  WakePipe() {
    // Non-blocking, so that the stop callback can never hang on a full pipe.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  void wake() const {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fds_[1], &b, 1);  // full: already woken
  }

 private:
  int fds_[2];
};

Error systemError(const char* what) {
  return Error::Unavailable(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<std::string> readStdinLine(std::stop_token stop) {
  WakePipe wake;
  if (!wake.ok()) return systemError("read standard input");
  // If stop has already fired, the callback runs right here and the first poll returns at once.
  // Declared after the pipe, it is unregistered before the descriptors close.
  std::stop_callback on_stop(stop, [&wake] { wake.wake(); });
  std::string line;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return systemError("read standard input");
    }
    // Checked before standard input, so a stop wins when both are ready.
    if (fds[1].revents != 0) return Error::Cancelled("interrupted");
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("read standard input");
    }
    if (n == 0) return Error::Unavailable("EOF");
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (const std::size_t feed = chunk.find('\n'); feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed));
      return line;
    }
    line.append(chunk);
  }
}

}  // namespace signage
