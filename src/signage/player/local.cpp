// The player's local web service: the request guard and the three API calls
// the display page makes (/api/screen, /api/heartbeat, /healthz); every other
// request goes to the embedded pages.
#include <cstdlib>
#include <memory>
#include <utility>

#include "signage/base/product.h"
#include "signage/http/assets.h"
#include "signage/http/json_reply.h"
#include "signage/http/router.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/player/player.h"

namespace signage {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "
    "'self'; frame-ancestors 'none'; base-uri 'none'";
constexpr std::string_view kJsonType = "application/json";

struct HeartbeatRequest {
  int64_t revision = 0;
};

// Members in ascending byte order of their names.
struct HealthReply {
  bool cached = false;
  Time renderer_seen;
  Time synced_at;
  std::string version;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<HeartbeatRequest> =
    MakeJsonTable<HeartbeatRequest>(JsonField<&HeartbeatRequest::revision>{"revision"});

template <>
inline constexpr auto kJsonTable<HealthReply> = MakeJsonTable<HealthReply>(
    JsonField<&HealthReply::cached>{"cached"},
    JsonField<&HealthReply::renderer_seen>{"rendererSeen"},
    JsonField<&HealthReply::synced_at>{"syncedAt"}, JsonField<&HealthReply::version>{"version"});

http::Handler Player::Handler(std::string listen) {
  auto router = std::make_shared<http::Router>(http::assetHandler());
  const struct {
    const char* method;
    const char* pattern;
    http::Handler handler;
  } kRoutes[] = {
      {"GET", "/api/screen", [this](const http::Request& r) { return screen(r); }},
      {"POST", "/api/heartbeat", [this](const http::Request& r) { return heartbeat(r); }},
      {"GET", "/healthz", [this](const http::Request& r) { return health(r); }},
  };
  for (const auto& route : kRoutes) {
    // The table above is fixed; a failure is a programming error.
    if (Status s = router->Add(route.method, route.pattern, route.handler); !s) std::abort();
  }

  // Only a page that this player serves, opened by the exact listen address,
  // may talk to it: the host check keeps out DNS-rebound names and the
  // origin check keeps out other sites' pages.
  std::string origin = "http://" + listen;
  return
      [router, listen = std::move(listen), origin = std::move(origin)](const http::Request& req) {
        if (req.host != listen) return http::problem(403, "Local player host required.");
        const std::string_view sent_origin = req.headers.Get("Origin");
        if (!sent_origin.empty() && sent_origin != origin) {
          return http::problem(403, "Local player origin required.");
        }
        http::Response res = router->Serve(req);
        res.headers.Set("Cache-Control", "no-store");
        res.headers.Set("X-Content-Type-Options", "nosniff");
        res.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
        return res;
      };
}

http::Response Player::screen(const http::Request&) const {
  std::lock_guard lock(mu_);
  return http::jsonOut(200, cache_);
}

http::Response Player::heartbeat(const http::Request& req) {
  const std::string_view type = req.headers.Get("Content-Type");
  if (type.substr(0, kJsonType.size()) != kJsonType) {
    return http::problem(415, "JSON required");
  }
  HeartbeatRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  const Time now = clock_.Now().Utc();
  {
    std::lock_guard lock(mu_);
    renderer_seen_ = now;
    rendered_revision_ = in.revision;
  }
  return http::okReply();
}

http::Response Player::health(const http::Request&) const {
  std::lock_guard lock(mu_);
  return http::jsonOut(
      200, HealthReply{cache_.snapshot.has_value(), renderer_seen_, cache_.synced_at, kVersion});
}

}  // namespace signage
