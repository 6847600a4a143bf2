#include "signage/server/auth.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "signage/http/json_reply.h"
#include "signage/platform/crypto.h"
#include "signage/server/server.h"
#include "signage/text.h"
#include "signage/tokens.h"

namespace signage {
namespace {

constexpr std::string_view kTooManyAttempts = "Too many attempts. Try again in ten minutes.";
constexpr std::string_view kBadLogin = "Username or password is incorrect.";

struct SetupRequest {
  std::string key;
  std::string username;
  std::string password;
};

struct LoginRequest {
  std::string username;
  std::string password;
};

// Members in ascending byte order; csrf and username only while signed in.
struct SessionReply {
  std::optional<std::string> csrf;
  bool setup_required = false;
  bool signed_in = false;
  std::optional<std::string> username;
};

// The IP address in text, or nothing. IPv4 dotted quads and IPv6 only; no
// zones, no ports.
struct Ip {
  bool v6;
  unsigned char bytes[16];
};
std::optional<Ip> parseIp(std::string_view text) {
  const std::string s(text);
  Ip ip{};
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.v6 = false;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

bool isLoopbackIp(const Ip& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.bytes, ip.bytes + 12, kMapped)) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// The reply to a sign-in or setup whose hash the hasher refused: its queue
// is full, or the server is stopping. Nothing was changed; a retry may pass.
http::Response hashRefused(const Error& why) {
  http::Response res =
      why.code() == ErrorCode::kCancelled
          ? http::problem(503, "The server is restarting. Try again in a minute.")
          : http::problem(503, "The server is busy. Try again in a minute.");
  res.headers.Set("Retry-After", "60");
  return res;
}

std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

template <>
inline constexpr auto kJsonTable<SetupRequest> = MakeJsonTable<SetupRequest>(
    JsonField<&SetupRequest::key>{"key"}, JsonField<&SetupRequest::username>{"username"},
    JsonField<&SetupRequest::password>{"password"});

template <>
inline constexpr auto kJsonTable<LoginRequest> = MakeJsonTable<LoginRequest>(
    JsonField<&LoginRequest::username>{"username"}, JsonField<&LoginRequest::password>{"password"});

template <>
inline constexpr auto kJsonTable<SessionReply> =
    MakeJsonTable<SessionReply>(JsonField<&SessionReply::csrf>{"csrf", kOmitWhenAbsent},
                                JsonField<&SessionReply::setup_required>{"setupRequired"},
                                JsonField<&SessionReply::signed_in>{"signedIn"},
                                JsonField<&SessionReply::username>{"username", kOmitWhenAbsent});

std::string bearer(const http::Request& req) {
  constexpr std::string_view kPrefix = "Bearer ";
  const std::string_view h = req.headers.Get("Authorization");
  if (h.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(h.substr(kPrefix.size()));
}

std::string clientAddress(const http::Request& req) {
  const std::optional<Ip> peer = parseIp(req.remote_address);
  if (!peer || !isLoopbackIp(*peer)) return req.remote_address;
  // Behind a reverse proxy on the same machine, the proxy's last hop names the
  // real client; anything a client adds itself stands further left.
  std::string_view forwarded = req.headers.Get("X-Forwarded-For");
  const std::size_t comma = forwarded.rfind(',');
  if (comma != std::string_view::npos) forwarded = forwarded.substr(comma + 1);
  forwarded = TrimSpace(forwarded);
  if (parseIp(forwarded)) return std::string(forwarded);
  return req.remote_address;
}

std::optional<std::string> requestCookie(const http::Request& req, std::string_view name) {
  for (std::string_view line : req.headers.Values("Cookie")) {
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      std::string_view part = trimAsciiSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool AuthState::allow(const http::Request& req, int limit) {
  const std::string key = req.path + ":" + clientAddress(req);
  std::lock_guard lock(mu_);
  const auto now = clock_.SteadyNow();
  std::erase_if(attempts_,
                [&](const auto& kv) { return now - kv.second.since > kAttemptWindow; });
  auto it = attempts_.find(key);
  const int count = it == attempts_.end() ? 0 : it->second.count;
  const auto since = it == attempts_.end() ? now : it->second.since;
  if (count < limit && attempts_.size() <= kMaxAttemptEntries) {
    attempts_[key] = Attempt{count + 1, since};
    return true;
  }
  return false;
}

std::pair<std::string, Session> AuthState::create() {
  std::lock_guard lock(mu_);
  const auto now = clock_.SteadyNow();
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
  if (it == sessions_.end() || clock_.SteadyNow() >= it->second.expires) return std::nullopt;
  return it->second;
}

void AuthState::logout(const http::Request& req) {
  const std::optional<std::string> id = requestCookie(req, kSessionCookie);
  if (!id) return;
  std::lock_guard lock(mu_);
  sessions_.erase(*id);
}

void Server::cookie(http::Response& res, std::string_view value, int max_age) const {
  std::string c = std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                  std::to_string(max_age < 0 ? 0 : max_age) + "; HttpOnly";
  if (origin_.rfind("https:", 0) == 0) c += "; Secure";
  c += "; SameSite=Strict";
  res.headers.Add("Set-Cookie", c);
}

http::Handler Server::admin(http::Handler next) const {
  return [this, next = std::move(next)](const http::Request& req) {
    const std::optional<Session> s = auth_.get(req);
    if (!s) return http::problem(401, "Please sign in.");
    if (req.method != "GET" && !equal(req.headers.Get("X-CSRF-Token"), s->csrf)) {
      return http::problem(403, "Session verification failed. Reload the editor.");
    }
    return next(req);
  };
}

http::Response Server::session(const http::Request& req) const {
  const std::optional<Session> s = auth_.get(req);
  const std::shared_ptr<const State> state = store_->View();
  SessionReply reply;
  reply.setup_required = !state->admin;
  if (s && state->admin) {
    reply.csrf = s->csrf;
    reply.signed_in = true;
    reply.username = state->admin->username;
  }
  return http::jsonOut(200, reply);
}

void Server::setup(const http::Request& req, http::Respond respond) const {
  if (!auth_.allow(req, 10)) return respond(http::problem(429, kTooManyAttempts));
  SetupRequest in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  if (setup_key_.empty() || !equal(in.key, setup_key_)) {
    return respond(http::problem(403, "Invalid setup key."));
  }
  std::string username(TrimSpace(in.username));
  if (username.size() < 3 || username.size() > 80 || in.password.size() < 14 ||
      in.password.size() > 256) {
    return respond(http::problem(
        400, "Use a username of 3–80 characters and a password of 14–256 characters."));
  }
  std::string salt = token(16);
  hasher_.Submit(
      std::move(in.password), salt,
      [this, respond, username = std::move(username), salt](Result<std::string> hash) {
        if (!hash) return respond(hashRefused(hash.error()));
        Status s = store_->Update([&](State& st) -> Status {
          if (st.admin) return Error::Conflict("Administrator already configured.");
          st.admin = Admin{username, salt, *hash};
          return {};
        });
        if (!s) {
          return respond(http::problem(
              409, "Administrator already configured, or could not save account."));
        }
        std::error_code ignored;
        std::filesystem::remove(data_dir_ / "setup-key.txt", ignored);
        auto [id, created] = auth_.create();
        http::Response res = http::okReply();
        cookie(res, id, static_cast<int>(kSessionLifetime.count()));
        respond(std::move(res));
      });
}

void Server::login(const http::Request& req, http::Respond respond) const {
  if (!auth_.allow(req, 15)) return respond(http::problem(429, kTooManyAttempts));
  LoginRequest in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  const std::shared_ptr<const State> state = store_->View();
  if (in.password.size() > 256 || !state->admin) return respond(http::problem(401, kBadLogin));
  // The hash runs whatever the username, so timing does not tell which was wrong.
  hasher_.Submit(std::move(in.password), state->admin->salt,
                 [this, respond, username = std::move(in.username),
                  owner = *state->admin](Result<std::string> hash) {
                   if (!hash) return respond(hashRefused(hash.error()));
                   if (!equal(*hash, owner.hash) || !equal(username, owner.username)) {
                     return respond(http::problem(401, kBadLogin));
                   }
                   auto [id, created] = auth_.create();
                   http::Response res = http::okReply();
                   cookie(res, id, static_cast<int>(kSessionLifetime.count()));
                   respond(std::move(res));
                 });
}

http::Response Server::logout(const http::Request& req) const {
  auth_.logout(req);
  http::Response res = http::okReply();
  cookie(res, "", -1);
  return res;
}

}  // namespace signage
