/*
 * Reads credentials and client addresses out of requests and keeps the session and attempt tables.
 * AuthState::allow counts calls under a key made of a path and the client's address, while get and
 * logout find a session through its cookie. No timer cleans the tables: allow drops old attempts
 * and create drops expired sessions, each under mu_.
 */
#include "signage/server/auth.h"

#include <algorithm>
#include <optional>
#include <string>

#include "signage/base/ascii.h"
#include "signage/base/text.h"
#include "signage/platform/ip_address.h"
#include "signage/platform/tokens.h"

namespace signage {
namespace {

// The four bytes of an IPv4 address, also one written as IPv4-mapped IPv6
// (::ffff:a.b.c.d); nullptr for any other IPv6 address.
const unsigned char* ipv4Bytes(const IpAddress& ip) {
  // The result points into ip, so it is valid only as long as ip is.
  if (!ip.v6) return ip.bytes.data();
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.bytes.begin(), ip.bytes.begin() + 12, kMapped)) return ip.bytes.data() + 12;
  return nullptr;
}

bool isLoopbackIp(const IpAddress& ip) {
  if (const unsigned char* v4 = ipv4Bytes(ip)) return v4[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// What the attempt limits count a client address as: an IPv4 address whole,
// however written; an IPv6 address by its /64, since a subscriber is
// commonly given a whole /64 and could otherwise spread its attempts over
// 2^64 keys. Text that is no IP address counts as itself.
std::string attemptAddress(const std::string& address) {
  const std::optional<IpAddress> ip = parseIpAddress(address);
  if (!ip) return address;
  if (const unsigned char* v4 = ipv4Bytes(*ip)) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string prefix;
  // The first eight bytes are written in full, so every spelling of a prefix gives one key:
  // 2001:db8::1 becomes "2001:0db8:0000:0000::/64".
  for (int i = 0; i < 8; ++i) {
    prefix += kHex[ip->bytes[i] >> 4];
    prefix += kHex[ip->bytes[i] & 0xf];
    if (i % 2 == 1) prefix += ':';
  }
  return prefix + ":/64";
}

}  // namespace

std::string bearer(const http::Request& req) {
  constexpr std::string_view kPrefix = "Bearer ";
  const std::string_view h = req.headers.Get("Authorization");
  // The match is case-sensitive. A header with nothing after the prefix also gives "", so callers
  // must treat "" as no token.
  if (h.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(h.substr(kPrefix.size()));
}

std::string clientAddress(const http::Request& req) {
  const std::optional<IpAddress> peer = parseIpAddress(req.remote_address);
  // From any other peer the forwarded header is just the caller's own claim; believing it would
  // give a client a fresh attempt count for each address it makes up.
  if (!peer || !isLoopbackIp(*peer)) return req.remote_address;
  // Behind a reverse proxy on the same machine, the proxy's last hop names the
  // real client; anything a client adds itself stands further left.
  std::string_view forwarded = req.headers.Get("X-Forwarded-For");
  const std::size_t comma = forwarded.rfind(',');
  if (comma != std::string_view::npos) forwarded = forwarded.substr(comma + 1);
  forwarded = TrimSpace(forwarded);
  // If the last hop is missing or no IP address, the proxy's own address is used, and all such
  // clients share one count.
  if (parseIpAddress(forwarded)) return std::string(forwarded);
  return req.remote_address;
}

std::optional<std::string> requestCookie(const http::Request& req, std::string_view name) {
  for (std::string_view line : req.headers.Values("Cookie")) {
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      std::string_view part = TrimBlanks(line.substr(0, semi));
      // The line advances before the continue below; otherwise a piece that does not match would
      // be read forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a lone quote mark from counting as both ends, which would make size()
      // - 2 wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool AuthState::allow(const http::Request& req, int limit) {
  return allow(req, limit, req.path);
}

bool AuthState::allow(const http::Request& req, int limit, std::string_view counted_path) {
  const std::string key = std::string(counted_path) + ":" + attemptAddress(clientAddress(req));
  std::lock_guard lock(mu_);
  const auto now = clock_.SteadyNow();
  // Dropping old entries first is what reopens a window: a key past 600 s is no longer found and
  // starts again at 0.
  std::erase_if(attempts_,
                [&](const auto& kv) { return now - kv.second.since > kAttemptWindow; });
  auto it = attempts_.find(key);
  const int count = it == attempts_.end() ? 0 : it->second.count;
  const auto since = it == attempts_.end() ? now : it->second.since;
  // With a limit of 5, counts 0 to 4 pass and the sixth call is denied. since is kept, so later
  // calls do not lengthen the window. At exactly 10000 entries one more key still fits; at 10001
  // known keys are denied too, until entries age out.
  if (count < limit && attempts_.size() <= kMaxAttemptEntries) {
    attempts_[key] = Attempt{count + 1, since};
    return true;
  }
  return false;
}

std::pair<std::string, Session> AuthState::create() {
  std::lock_guard lock(mu_);
  const auto now = clock_.SteadyNow();
  // This only frees memory, since get checks the expiry itself.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < now; });
  std::string id = token(32);
  Session s{token(32), now + kSessionLifetime};
  sessions_[id] = s;
  return {std::move(id), std::move(s)};
}

std::optional<Session> AuthState::get(const http::Request& req) const {
  const std::optional<std::string> id = requestCookie(req, kSessionCookie);
  if (!id) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*id);
  // The caller gets a copy, which outlives the lock and a logout on another thread. Reading a
  // session does not extend it.
  if (it == sessions_.end() || clock_.SteadyNow() >= it->second.expires) return std::nullopt;
  return it->second;
}

void AuthState::logout(const http::Request& req) {
  const std::optional<std::string> id = requestCookie(req, kSessionCookie);
  if (!id) return;
  std::lock_guard lock(mu_);
  // Erasing an id that is not in the table does nothing, so a repeated logout is harmless.
  sessions_.erase(*id);
}

}  // namespace signage
