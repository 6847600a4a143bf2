#include "signage/player/local.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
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

struct WaitReply {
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
inline constexpr auto kJsonTable<WaitReply> =
    MakeJsonTable<WaitReply>(JsonField<&WaitReply::revision>{"revision"});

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

int64_t cachedRevision(const CacheFile& cache) {
  const std::shared_ptr<const PlayerCache> held = cache.Current();
  return held->snapshot ? held->snapshot->revision : 0;
}

// POST /api/heartbeat: records the time and whatever revision the page
// sends, and asks for a check-in when the server should hear of it now.
// 415 "JSON required" unless the Content-Type starts with application/json,
// checked before the body is read; decode's 400 for a body it refuses.
http::Response heartbeat(const http::Request& req, const LocalParts& p) {
  const std::string_view type = req.headers.Get("Content-Type");
  if (type.substr(0, kJsonType.size()) != kJsonType) {
    return http::problem(415, "JSON required");
  }
  HeartbeatRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  if (p.renderer.Record(p.clock.Now().Utc(), in.revision, cachedRevision(p.cache))) p.sync.Fire();
  return http::okReply();
}

// The revision parameter of a query ("revision=4&t=1"): the first one, as
// decimal digits; 0 when there is none; nothing when it is malformed.
std::optional<int64_t> queryRevision(std::string_view query) {
  constexpr std::string_view kName = "revision=";
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.substr(0, kName.size()) == kName) {
      const std::string_view digits = param.substr(kName.size());
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
          end != digits.data() + digits.size()) {
        return std::nullopt;
      }
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}

// GET /api/wait: the cache's revision, once it is not the page's or the
// wait ends (PageWaits::Wait).
void pageWait(const http::Request& req, http::Respond respond, PageWaits& waits) {
  const std::optional<int64_t> revision = queryRevision(req.query);
  if (!revision) return respond(http::problem(400, "Invalid revision."));
  waits.Wait(*revision, req.abandoned, [respond = std::move(respond)](int64_t now_held) {
    respond(http::jsonOut(200, WaitReply{now_held}));
  });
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
http::AsyncHandler withLocalGuard(std::string listen, http::AsyncHandler next) {
  std::string origin = "http://" + listen;
  return [listen = std::move(listen), origin = std::move(origin), next = std::move(next)](
             const http::Request& req, http::Respond respond) {
    if (req.host != listen) return respond(http::problem(403, "Local player host required."));
    const std::string_view sent_origin = req.headers.Get("Origin");
    if (!sent_origin.empty() && sent_origin != origin) {
      return respond(http::problem(403, "Local player origin required."));
    }
    next(req, std::move(respond));
  };
}

// Puts the page's security and caching headers on every reply of next.
http::AsyncHandler withLocalHeaders(http::AsyncHandler next) {
  return [next = std::move(next)](const http::Request& req, http::Respond respond) {
    next(req, [respond = std::move(respond)](http::Response res) {
      res.headers.Set("Cache-Control", "no-store");
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
      respond(std::move(res));
    });
  };
}

}  // namespace

http::AsyncHandler localHandler(std::string listen, const LocalParts& parts) {
  auto router = std::make_shared<http::Router>(http::assetHandler());
  using R = const http::Request&;
  const LocalParts p = parts;
  const struct {
    const char* method;
    const char* pattern;
    http::Handler handler;
  } kRoutes[] = {
      {"GET", "/api/screen", [p](R r) { return screen(r, p.cache); }},
      {"POST", "/api/heartbeat", [p](R r) { return heartbeat(r, p); }},
      {"GET", "/healthz", [p](R r) { return health(r, p.cache, p.renderer); }},
  };
  for (const auto& route : kRoutes) {
    // The table above is fixed; a failure is a programming error.
    if (Status s = router->Add(route.method, route.pattern, route.handler); !s) std::abort();
  }
  if (Status s = router->AddAsync(
          "GET", "/api/wait",
          [p](R r, http::Respond respond) { pageWait(r, std::move(respond), p.waits); });
      !s) {
    std::abort();
  }
  return withLocalGuard(std::move(listen),
                        withLocalHeaders([router](R r, http::Respond respond) {
                          router->Serve(r, std::move(respond));
                        }));
}

}  // namespace signage
