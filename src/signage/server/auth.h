// AuthState: the owner's signed-in sessions and the per-client attempt
// counters of the rate-limited endpoints; and the request readers that go
// with them: the bearer token, the client address that the attempt limits
// count, and cookies. The endpoints that use them are in handlers.h.
//
// Both tables live in memory only, so their spans (12-hour sessions,
// 10-minute attempt windows) are measured on the monotonic clock: a step of
// the wall clock neither stretches a session nor clears a lockout.
//
// One AuthState per server. Thread safety: every method may be called from
// any thread; mu_ guards both tables and is never held while another lock is
// taken. The readers are stateless.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/time.h"
#include "signage/http/request.h"

namespace signage {

inline constexpr std::string_view kSessionCookie = "directory_session";
inline constexpr std::chrono::seconds kSessionLifetime{43200};
inline constexpr std::chrono::seconds kAttemptWindow{600};
inline constexpr std::size_t kMaxAttemptEntries = 10000;

// The text after the exact prefix "Bearer " of the Authorization header, or
// "" when the header is missing or lacks the prefix.
std::string bearer(const http::Request& req);

// The client's address as written: the peer's address, or, when the peer is
// a loopback address (127.0.0.0/8, ::1), the last comma-separated piece of
// the first X-Forwarded-For header if that piece, trimmed of white space
// (TrimSpace), is an IP address.
std::string clientAddress(const http::Request& req);

struct Session {
  std::string csrf;  // 64 lower-case hexadecimal characters
  std::chrono::steady_clock::time_point expires;
};

class AuthState {
 public:
  explicit AuthState(const MonotonicClock& clock) : clock_(clock) {}

  // Counts a call of req's path from req's client (clientAddress: an IPv4
  // address whole, also when IPv4-mapped; an IPv6 address by its /64) and
  // says whether it is allowed: at most `limit` calls per key within a window
  // that opens at the key's first counted call; entries older than 600 s are
  // dropped first.
  // A denied call counts nothing. While the table holds more than 10000
  // entries every call is denied.
  bool allow(const http::Request& req, int limit);
  // As allow, counting the call under counted_path instead of req's path, so
  // that the steps of one sign-in share one limit.
  bool allow(const http::Request& req, int limit, std::string_view counted_path);

  // A new session valid for 12 hours; drops sessions that have expired.
  std::pair<std::string, Session> create();

  // The session named by req's first directory_session cookie, if there is
  // one and it has not expired.
  std::optional<Session> get(const http::Request& req) const;

  // Forgets the session named by req's cookie, valid or not.
  void logout(const http::Request& req);

 private:
  struct Attempt {
    int count = 0;
    std::chrono::steady_clock::time_point since;
  };

  const MonotonicClock& clock_;  // not owned

  mutable std::mutex mu_;
  // Protected by mu_.
  std::map<std::string, Session> sessions_;
  std::map<std::string, Attempt> attempts_;
};

// The value of the first cookie named name in req's Cookie headers, if any.
std::optional<std::string> requestCookie(const http::Request& req, std::string_view name);

}  // namespace signage
