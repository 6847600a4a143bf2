#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "signage/base/ascii.h"
#include "signage/net/https_client.h"
#include "signage/platform/win32_text.h"

// WinHTTP in synchronous mode. Its own time-outs count per step (name
// lookup, connect, send, each receive), so a watcher thread enforces the
// limit on the whole exchange and the stop token: it closes the request
// handle, which makes the blocked WinHTTP call return at once. Certificates
// are checked against the system's trusted roots by default; the proxy is
// WinHTTP's configured one (netsh winhttp), as for other system services.

namespace signage {
namespace {

using Clock = std::chrono::steady_clock;

const char kCancelledText[] = "request cancelled";
const char kTimeoutText[] = "the operation timed out";

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

std::string winhttpMessage(DWORD err) {
  return win32::systemMessage(err, ::GetModuleHandleW(L"winhttp.dll"));
}

// Closes the request handle when the deadline passes or stop fires, unless
// the exchange ended first. Owns the request handle from construction on.
class Watchdog {
 public:
  Watchdog(HINTERNET request, Clock::time_point deadline, std::stop_token stop)
      : request_(request) {
    thread_ = std::thread([this, deadline, stop] {
      // Registered before the lock is taken: it runs at once, on this
      // thread, when stop has already fired.
      std::stop_callback wake(stop, [this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      while (!done_ && !stop.stop_requested()) {
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
          break;
        }
      }
      if (done_) return;
      reason_ = stop.stop_requested() ? Reason::kStopped : Reason::kTimedOut;
      ::WinHttpCloseHandle(request_);
      request_ = nullptr;
    });
  }

  // Ends the watch and closes the request handle if the watcher did not.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (request_ != nullptr) ::WinHttpCloseHandle(request_);
  }

  enum class Reason { kNone, kTimedOut, kStopped };
  Reason reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;        // protected by mu_
  Reason reason_ = Reason::kNone;  // protected by mu_
  HINTERNET request_;        // protected by mu_ once the thread runs
  std::thread thread_;
};

Error transportError(DWORD err, Watchdog& watch) {
  switch (watch.reason()) {
    case Watchdog::Reason::kStopped:
      return Error::Cancelled(kCancelledText);
    case Watchdog::Reason::kTimedOut:
      return Error::Unavailable(kTimeoutText);
    case Watchdog::Reason::kNone:
      break;
  }
  if (err == ERROR_WINHTTP_TIMEOUT) return Error::Unavailable(kTimeoutText);
  return Error::Unavailable(winhttpMessage(err));
}

// The value of a response header, or "" when absent.
std::string queryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return win32::utf8(value);
}

// The Windows client, on the system's WinHTTP: HttpsClient's contract, with
// the proxy configured for WinHTTP.
class WinHttpClient final : public HttpsClient {
 public:
  explicit WinHttpClient(HttpsClientOptions options) : options_(std::move(options)) {}
  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body,
                          std::stop_token stop) override;

 private:
  const HttpsClientOptions options_;
};

Result<HttpsReply> WinHttpClient::Send(const HttpsRequest& req, std::size_t max_body,
                                       std::stop_token stop) {
  if (stop.stop_requested()) return Error::Cancelled(kCancelledText);
  const std::chrono::milliseconds limit = req.timeout.value_or(options_.timeout);
  const Clock::time_point deadline = Clock::now() + limit;

  const std::optional<std::wstring> url = win32::wide(req.url);
  if (!url) return Error::InvalidArgument("malformed URL: " + req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url->c_str(), 0, 0, &parts) || parts.dwHostNameLength == 0 ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return Error::InvalidArgument("malformed URL: " + req.url);
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const std::optional<std::wstring> method = win32::wide(req.method);
  if (!method || method->empty()) return Error::InvalidArgument("bad method: " + req.method);

  // WinHTTP sends its agent text as the User-Agent header; the caller's
  // header, if any, becomes that text instead of a second header.
  std::optional<std::wstring> agent;
  std::wstring headers;
  for (const auto& [name, value] : req.headers) {
    if (EqualFoldAscii(name, "user-agent")) {
      agent = win32::wide(value);
      if (!agent) return Error::InvalidArgument("bad header: " + name);
      continue;
    }
    const std::optional<std::wstring> line = win32::wide(name + ": " + value + "\r\n");
    if (!line) return Error::InvalidArgument("bad header: " + name);
    headers += *line;
  }

  InternetHandle session(::WinHttpOpen(agent ? agent->c_str() : nullptr,
                                       WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.h == nullptr) return Error::Internal("winhttp: " + winhttpMessage(::GetLastError()));
  // Each step is bounded by the whole limit too; the watchdog ends the rest.
  const int step = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
      1, std::min<std::chrono::milliseconds::rep>(limit.count(), INT_MAX)));
  ::WinHttpSetTimeouts(session.h, step, step, step, step);
  InternetHandle connection(::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (connection.h == nullptr) {
    return Error::Unavailable(winhttpMessage(::GetLastError()));
  }
  HINTERNET request = ::WinHttpOpenRequest(
      connection.h, method->c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES,
      (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_REFRESH);
  if (request == nullptr) return Error::Unavailable(winhttpMessage(::GetLastError()));
  Watchdog watch(request, deadline, stop);  // owns request from here

  // Redirects are the caller's to judge: never followed, returned as replies.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

  if (!::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            req.body.empty() ? WINHTTP_NO_REQUEST_DATA
                                             : const_cast<char*>(req.body.data()),
                            static_cast<DWORD>(req.body.size()),
                            static_cast<DWORD>(req.body.size()), 0) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    return transportError(::GetLastError(), watch);
  }

  HttpsReply reply;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return transportError(::GetLastError(), watch);
  }
  reply.status = static_cast<int>(status);
  if (status >= 300 && status < 400) reply.location = queryHeader(request, WINHTTP_QUERY_LOCATION);

  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::WinHttpReadData(request, buf, sizeof buf, &n)) {
      return transportError(::GetLastError(), watch);
    }
    if (n == 0) break;
    const std::size_t room = max_body - reply.body.size();
    if (n > room) {
      // Over the cap: keep what fits and end the exchange; no failure.
      reply.body.append(buf, room);
      reply.body_truncated = true;
      break;
    }
    reply.body.append(buf, n);
  }
  // A limit or stop that struck as the last read ended still counts.
  if (watch.reason() == Watchdog::Reason::kStopped) return Error::Cancelled(kCancelledText);
  return reply;
}

}  // namespace

std::unique_ptr<HttpsClient> newHttpsClient(HttpsClientOptions options) {
  return std::make_unique<WinHttpClient>(std::move(options));
}

}  // namespace signage
