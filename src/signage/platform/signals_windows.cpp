#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "signage/platform/signals.h"
#include "signage/platform/win32_text.h"

// Windows delivers console control events on a thread of its own, so the
// handler may fire the stop source directly. Ctrl+C and Ctrl+Break are the
// interrupt; closing the console, log-off and shutdown are the terminate
// request, and for these Windows ends the process as soon as the handler
// returns, so the handler waits until the program has stopped (the scope is
// destroyed when Run returns). Windows bounds that wait itself (a few
// seconds for a close, longer for log-off and shutdown).

namespace signage {
namespace {

// What the handler needs of the live scope. Shared, so that a handler still
// running after the scope is gone touches nothing freed.
struct Shared {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // protected by mu: the scope has been destroyed
};

std::atomic<bool> g_scope_alive{false};
std::mutex g_mu;
std::shared_ptr<Shared> g_shared;  // protected by g_mu

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(g_mu);
    shared = g_shared;
  }
  if (!shared) return FALSE;  // no scope: the default handling ends the process
  shared->stop.request_stop();  // only the first request has an effect
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default: {
      // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT.
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->stopped; });
      return TRUE;
    }
  }
}

}  // namespace

struct StopSignalScope::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool handler_installed = false;

  ~Impl() {
    if (handler_installed) ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    {
      std::lock_guard lock(g_mu);
      g_shared.reset();
    }
    {
      std::lock_guard lock(shared->mu);
      shared->stopped = true;
    }
    shared->cv.notify_all();
    g_scope_alive.store(false);
  }
};

Result<std::unique_ptr<StopSignalScope>> StopSignalScope::Start(std::stop_source stop) {
  if (g_scope_alive.exchange(true)) {
    return Error::Conflict("stop signals are already being caught");
  }
  auto impl = std::make_unique<Impl>();  // from here its destructor cleans up
  impl->shared->stop = std::move(stop);
  {
    std::lock_guard lock(g_mu);
    g_shared = impl->shared;
  }
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return Error::Internal("catch stop signals: " + win32::systemMessage(::GetLastError()));
  }
  impl->handler_installed = true;
  return std::unique_ptr<StopSignalScope>(new StopSignalScope(std::move(impl)));
}

StopSignalScope::StopSignalScope(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignalScope::~StopSignalScope() = default;

}  // namespace signage
