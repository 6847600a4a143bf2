#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "signage/platform/signals.h"

// The handler only writes one byte to a pipe, which is async-signal-safe; a
// watcher thread reads the pipe and fires the stop source, which is not.

namespace signage {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<bool> g_scope_alive{false};  // at most one scope at a time
std::atomic<int> g_write_fd{-1};         // the pipe the handler writes to, or -1
std::atomic<int> g_in_handler{0};        // handlers currently between load and write

extern "C" void onStopSignal(int signo) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe means the stop is already pending; the byte may be dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

void restoreDefaults() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &dfl, nullptr);
}

Error systemError(std::string_view what, int err) {
  return Error::Internal("catch stop signals: " + std::string(what) + ": " +
                         std::generic_category().message(err));
}

}  // namespace

struct StopSignalScope::Impl {
  std::stop_source stop;
  int read_fd = -1;
  int write_fd = -1;
  bool handlers_installed = false;
  std::thread watcher;

  // Reads until the write end is closed; any byte is a caught request.
  void watch() {
    unsigned char buf[64];
    for (;;) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n > 0) {
        stop.request_stop();  // only the first call has an effect
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }

  ~Impl() {
    if (handlers_installed) restoreDefaults();
    // From here no new handler writes; wait out one that already loaded the
    // descriptor so that it is never written after being closed (or reused).
    g_write_fd.store(-1);
    while (g_in_handler.load() != 0) std::this_thread::yield();
    if (write_fd >= 0) ::close(write_fd);  // the watcher reads end-of-file
    if (watcher.joinable()) watcher.join();
    if (read_fd >= 0) ::close(read_fd);
    g_scope_alive.store(false);
  }
};

Result<std::unique_ptr<StopSignalScope>> StopSignalScope::Start(std::stop_source stop) {
  if (g_scope_alive.exchange(true)) {
    return Error::Conflict("stop signals are already being caught");
  }
  auto impl = std::make_unique<Impl>();  // from here its destructor cleans up
  impl->stop = std::move(stop);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  const int flags = ::fcntl(impl->write_fd, F_GETFL);
  if (flags < 0 || ::fcntl(impl->write_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return systemError("fcntl", errno);
  }

  try {
    impl->watcher = std::thread([p = impl.get()] { p->watch(); });
  } catch (const std::system_error& e) {
    return systemError("start watcher", e.code().value());
  }

  g_write_fd.store(impl->write_fd);
  struct sigaction act {};
  act.sa_handler = onStopSignal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;  // blocking reads elsewhere carry on after a request
  impl->handlers_installed = true;
  for (int sig : kSignals) {
    if (::sigaction(sig, &act, nullptr) != 0) return systemError("sigaction", errno);
  }
  return std::unique_ptr<StopSignalScope>(new StopSignalScope(std::move(impl)));
}

StopSignalScope::StopSignalScope(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignalScope::~StopSignalScope() = default;

}  // namespace signage
