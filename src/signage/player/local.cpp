#include "signage/player/local.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "signage/base/product.h"
#include "signage/http/assets.h"
#include "signage/http/json_reply.h"
#include "signage/http/router.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"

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

namespace {

// GET /api/screen: the cache as it is.
http::Response screen(const http::Request&, const CacheFile& cache) {
  return http::jsonOut(200, *cache.Current());
}

// POST /api/heartbeat: records the time and whatever revision the page
// sends. 415 "JSON required" unless the Content-Type starts with
// application/json, checked before the body is read; decode's 400 for a
// body it refuses.
http::Response heartbeat(const http::Request& req, RendererReport& renderer, const Clock& clock) {
  const std::string_view type = req.headers.Get("Content-Type");
  if (type.substr(0, kJsonType.size()) != kJsonType) {
    return http::problem(415, "JSON required");
  }
  HeartbeatRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  renderer.Record(clock.Now().Utc(), in.revision);
  return http::okReply();
}

// GET /healthz: whether a directory is cached, when the page and the server
// were last heard from, and the version.
http::Response health(const http::Request&, const CacheFile& cache,
                      const RendererReport& renderer) {
  const std::shared_ptr<const PlayerCache> held = cache.Current();
  return http::jsonOut(200, HealthReply{held->snapshot.has_value(), renderer.Last().seen,
                                        held->synced_at, kVersion});
}

// Only a page that this player serves, opened by the exact listen address,
// may talk to it: the host check keeps out DNS-rebound names and the origin
// check keeps out other sites' pages. Refusals go out as they are.
http::Handler withLocalGuard(std::string listen, http::Handler next) {
  std::string origin = "http://" + listen;
  return [listen = std::move(listen), origin = std::move(origin),
          next = std::move(next)](const http::Request& req) {
    if (req.host != listen) return http::problem(403, "Local player host required.");
    const std::string_view sent_origin = req.headers.Get("Origin");
    if (!sent_origin.empty() && sent_origin != origin) {
      return http::problem(403, "Local player origin required.");
    }
    return next(req);
  };
}

// Puts the page's security and caching headers on every reply of next.
http::Handler withLocalHeaders(http::Handler next) {
  return [next = std::move(next)](const http::Request& req) {
    http::Response res = next(req);
    res.headers.Set("Cache-Control", "no-store");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
    return res;
  };
}

}  // namespace

http::Handler localHandler(std::string listen, const CacheFile& cache, RendererReport& renderer,
                           const Clock& clock) {
  auto router = std::make_shared<http::Router>(http::assetHandler());
  using R = const http::Request&;
  const struct {
    const char* method;
    const char* pattern;
    http::Handler handler;
  } kRoutes[] = {
      {"GET", "/api/screen", [&cache](R r) { return screen(r, cache); }},
      {"POST", "/api/heartbeat",
       [&renderer, &clock](R r) { return heartbeat(r, renderer, clock); }},
      {"GET", "/healthz", [&cache, &renderer](R r) { return health(r, cache, renderer); }},
  };
  for (const auto& route : kRoutes) {
    // The table above is fixed; a failure is a programming error.
    if (Status s = router->Add(route.method, route.pattern, route.handler); !s) std::abort();
  }
  return withLocalGuard(std::move(listen),
                        withLocalHeaders([router](R r) { return router->Serve(r); }));
}

}  // namespace signage
