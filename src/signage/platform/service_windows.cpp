// The service dispatcher on Windows: the service control manager.
//
// StartServiceCtrlDispatcherW blocks the calling thread, on which the manager
// then calls the control handler, and runs serviceMain on a thread of its
// own; serviceMain runs the handler's Execute and reports SERVICE_STOPPED.
// The manager's entry points carry no context of ours into serviceMain, so
// the one service of the process is found through g_context.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/log.h"
#include "signage/platform/service.h"
#include "signage/platform/win32_text.h"

namespace signage {
namespace {

using win32::systemMessage;
using win32::utf8;

SERVICE_STATUS toWin32(const ServiceStatus& s) {
  SERVICE_STATUS w{};
  w.dwServiceType = s.service_type;
  w.dwCurrentState = s.current_state;
  w.dwControlsAccepted = s.controls_accepted;
  w.dwWin32ExitCode = s.win32_exit_code;
  w.dwServiceSpecificExitCode = s.service_specific_exit_code;
  w.dwCheckPoint = s.check_point;
  w.dwWaitHint = s.wait_hint;
  return w;
}

// The one service this process runs, alive for the call of
// runServiceDispatcher.
struct DispatchContext {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  ChangeRequestQueue requests;
  // Set by serviceMain before the control handler can be called.
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  // Set by serviceMain when the control handler cannot be registered.
  DWORD register_error = ERROR_SUCCESS;

  std::mutex mu;
  ServiceStatus last;  // protected by mu: the status a change request carries

  void Report(const ServiceStatus& status) {
    {
      std::lock_guard lock(mu);
      last = status;
    }
    SERVICE_STATUS w = toWin32(status);
    if (!::SetServiceStatus(status_handle, &w)) {
      Log("report service status: " + systemMessage(::GetLastError()));
    }
  }
};

std::atomic<DispatchContext*> g_context{nullptr};

// Called by the manager on the dispatcher's thread; must return quickly, so
// it only queues the request for Execute.
DWORD WINAPI controlHandler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                            LPVOID context) {
  auto* ctx = static_cast<DispatchContext*>(context);
  ChangeRequest request;
  request.control = control;
  {
    std::lock_guard lock(ctx->mu);
    request.current_status = ctx->last;
  }
  ctx->requests.Push(request);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  DispatchContext* ctx = g_context.load();
  if (ctx == nullptr) return;
  ctx->status_handle = ::RegisterServiceCtrlHandlerExW(ctx->name.c_str(), controlHandler, ctx);
  if (ctx->status_handle == nullptr) {
    ctx->register_error = ::GetLastError();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(utf8(argv[i] != nullptr ? argv[i] : L""));
  const StatusReporter report = [ctx](const ServiceStatus& status) { ctx->Report(status); };
  const ServiceExit exit = ctx->handler->Execute(args, ctx->requests, report);
  // The manager may end the process once it holds SERVICE_STOPPED: nothing
  // may follow it.
  ctx->Report(stoppedStatus(exit));
}

}  // namespace

Status runServiceDispatcher(std::string_view name, ServiceHandler& handler, std::stop_token) {
  DispatchContext ctx;
  ctx.name = win32::wide(name).value_or(std::wstring());
  ctx.handler = &handler;
  DispatchContext* expected = nullptr;
  if (!g_context.compare_exchange_strong(expected, &ctx)) {
    return Error::Conflict("a service is already being dispatched");
  }
  SERVICE_TABLE_ENTRYW table[] = {{ctx.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  g_context.store(nullptr);
  if (!ok) {
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console, not by
    // the manager.
    return Error::Unavailable("connect to the service control manager: " + systemMessage(err));
  }
  if (ctx.register_error != ERROR_SUCCESS) {
    return Error::Internal("register the service control handler: " +
                           systemMessage(ctx.register_error));
  }
  return {};
}

}  // namespace signage
