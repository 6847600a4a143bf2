#include "signage/server/routes.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "signage/base/product.h"
#include "signage/http/assets.h"
#include "signage/http/json_reply.h"
#include "signage/http/router.h"
#include "signage/model/model.h"
#include "signage/platform/tokens.h"
#include "signage/server/handlers.h"
#include "signage/server/update_handlers.h"

namespace signage {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'";

struct HealthReply {
  std::string status;
  std::string version;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<HealthReply> = MakeJsonTable<HealthReply>(
    JsonField<&HealthReply::status>{"status"}, JsonField<&HealthReply::version>{"version"});

namespace {

// GET /healthz.
http::Response health(const http::Request&) {
  return http::jsonOut(200, HealthReply{"ok", kVersion});
}

// Puts the security headers on every reply that next gives.
http::AsyncHandler withSecurityHeaders(http::AsyncHandler next) {
  return [next = std::move(next)](const http::Request& req, http::Respond respond) {
    next(req, [respond = std::move(respond)](http::Response res) {
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.headers.Set("Referrer-Policy", "no-referrer");
      res.headers.Set("X-Frame-Options", "SAMEORIGIN");
      res.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
      res.headers.Set("Cache-Control", "no-store");
      respond(std::move(res));
    });
  };
}

// Refuses a write to the API (any method but GET under /api/) whose Origin,
// when sent, is not the server's own (403), or whose Content-Type does not
// start with application/json (415). Browsers cannot send such a type across
// sites without asking first, so together with the Origin check no other
// site can make the owner's browser change anything.
http::AsyncHandler withApiWriteCheck(std::string_view origin, http::AsyncHandler next) {
  return [origin, next = std::move(next)](const http::Request& req, http::Respond respond) {
    const bool api_write = req.path.rfind("/api/", 0) == 0 && req.method != "GET";
    if (api_write) {
      const std::string_view from = req.headers.Get("Origin");
      const std::string_view type = req.headers.Get("Content-Type");
      if (!from.empty() && from != origin) {
        return respond(http::problem(403, "This request came from a different website."));
      }
      if (type.size() < 16 || type.substr(0, 16) != "application/json") {
        return respond(http::problem(415, "Use JSON for this request."));
      }
    }
    next(req, std::move(respond));
  };
}

// Why an owner's route refuses req, if it does: no live session (401), or
// for anything but GET no matching CSRF token in X-CSRF-Token (403).
std::optional<http::Response> ownerRefusal(const AuthState& auth, const http::Request& req) {
  const std::optional<Session> s = auth.get(req);
  if (!s) return http::problem(401, "Please sign in.");
  if (req.method != "GET" && !equal(req.headers.Get("X-CSRF-Token"), s->csrf)) {
    return http::problem(403, "Session verification failed. Reload the editor.");
  }
  return std::nullopt;
}

// The owner's routes: next runs only when ownerRefusal has none.
http::Handler admin(const AuthState& auth, http::Handler next) {
  return [&auth, next = std::move(next)](const http::Request& req) {
    if (auto refused = ownerRefusal(auth, req)) return std::move(*refused);
    return next(req);
  };
}
http::AsyncHandler adminAsync(const AuthState& auth, http::AsyncHandler next) {
  return [&auth, next = std::move(next)](const http::Request& req, http::Respond respond) {
    if (auto refused = ownerRefusal(auth, req)) return respond(std::move(*refused));
    next(req, std::move(respond));
  };
}

// Every route of the server. The table is fixed; a duplicate is a
// programming error.
std::shared_ptr<const http::Router> routes(ServerParts p) {
  auto router = std::make_shared<http::Router>(http::assetHandler());
  const bool secure = p.origin.rfind("https:", 0) == 0;
  const SignIn sign_in{p.store,     p.auth,           p.hasher, p.factors,
                       p.setup_key, p.setup_key_file, secure};

  // Setup and sign-in answer once their hash is done; a screen's wait and
  // the console's events once there is news, or their hold is over.
  if (!router->AddAsync("POST", "/api/setup",
                        [sign_in](const http::Request& r, http::Respond respond) {
                          setup(r, std::move(respond), sign_in);
                        }) ||
      !router->AddAsync("POST", "/api/login",
                        [sign_in](const http::Request& r, http::Respond respond) {
                          login(r, std::move(respond), sign_in);
                        }) ||
      !router->AddAsync("POST", "/api/login/code",
                        [sign_in](const http::Request& r, http::Respond respond) {
                          loginCode(r, std::move(respond), sign_in);
                        }) ||
      !router->AddAsync("POST", "/api/login/passkey",
                        [sign_in](const http::Request& r, http::Respond respond) {
                          loginPasskey(r, std::move(respond), sign_in);
                        }) ||
      !router->AddAsync("POST", "/api/player/wait",
                        [p](const http::Request& r, http::Respond respond) {
                          playerWait(r, std::move(respond), p.encodings, p.live);
                        }) ||
      !router->AddAsync("GET", "/api/events",
                        adminAsync(p.auth, [p](const http::Request& r, http::Respond respond) {
                          events(r, std::move(respond), p.live);
                        }))) {
    std::abort();
  }

  // kOwner routes go through the session check first. kMemoryOnly routes
  // neither write the store nor wait, so the listener may answer them on the
  // thread that read the request.
  enum Access { kAnyone, kOwner };
  using R = const http::Request&;
  using enum http::Work;
  struct Route {
    const char* method;
    const char* pattern;
    Access access;
    http::Work work;
    http::Handler handler;
  };
  const Route kRoutes[] = {
      {"GET", "/healthz", kAnyone, kMemoryOnly, health},
      {"GET", "/api/session", kAnyone, kMemoryOnly,
       [p](R r) { return session(r, p.store, p.auth); }},
      {"POST", "/api/logout", kOwner, kMemoryOnly,
       [p, secure](R r) { return logout(r, p.auth, secure); }},
      {"GET", "/api/state", kOwner, kMemoryOnly,
       [p](R r) { return getState(r, p.encodings, p.status, p.weather, p.live); }},
      {"GET", "/api/buildings/{id}", kOwner, kMemoryOnly,
       [p](R r) { return getBuilding(r, p.store); }},
      {"POST", "/api/buildings", kOwner, kMayBlock, [p](R r) { return newBuilding(r, p.store); }},
      {"POST", "/api/buildings/{id}/save", kOwner, kMayBlock,
       [p](R r) { return saveDraft(r, p.store); }},
      {"POST", "/api/buildings/{id}/publish", kOwner, kMayBlock,
       [p](R r) { return publish(r, p.store, p.clock); }},
      {"POST", "/api/buildings/{id}/restore", kOwner, kMayBlock,
       [p](R r) { return restore(r, p.store); }},
      {"POST", "/api/devices", kOwner, kMayBlock,
       [p](R r) { return createDevice(r, p.store, p.clock, p.origin); }},
      {"POST", "/api/devices/{id}/revoke", kOwner, kMayBlock,
       [p](R r) { return revokeDevice(r, p.store); }},
      {"POST", "/api/player/pair", kAnyone, kMayBlock,
       [p](R r) { return pair(r, p.store, p.auth, p.clock); }},
      {"POST", "/api/player/sync", kAnyone, kMemoryOnly,
       [p](R r) { return syncPlayer(r, p.encodings, p.live, p.weather, p.clock); }},
      // Alerts: the settings in alerts.json; a test waits for its delivery.
      {"GET", "/api/alerts", kOwner, kMemoryOnly, [p](R r) { return getAlerts(r, p.alerts); }},
      {"POST", "/api/alerts", kOwner, kMayBlock, [p](R r) { return saveAlerts(r, p.alerts); }},
      {"POST", "/api/alerts/test", kOwner, kMayBlock, [p](R r) { return testAlert(r, p.alerts); }},
      // Second factors: second-factor.json. The sign-in's passkey challenge
      // is for anyone; everything else is the owner's.
      {"POST", "/api/login/passkey/options", kAnyone, kMemoryOnly,
       [p](R r) { return loginPasskeyOptions(r, p.factors, p.auth); }},
      {"GET", "/api/factors", kOwner, kMemoryOnly, [p](R r) { return getFactors(r, p.factors); }},
      {"POST", "/api/factors/totp/start", kOwner, kMemoryOnly,
       [p](R r) { return startTotp(r, p.factors); }},
      {"POST", "/api/factors/totp/confirm", kOwner, kMayBlock,
       [p](R r) { return confirmTotp(r, p.factors); }},
      {"POST", "/api/factors/totp/disable", kOwner, kMayBlock,
       [p](R r) { return disableTotp(r, p.factors, p.auth); }},
      {"POST", "/api/factors/passkeys/options", kOwner, kMemoryOnly,
       [p](R r) { return passkeyOptions(r, p.factors); }},
      {"POST", "/api/factors/passkeys", kOwner, kMayBlock,
       [p](R r) { return addPasskey(r, p.factors); }},
      {"POST", "/api/factors/passkeys/remove", kOwner, kMayBlock,
       [p](R r) { return removePasskey(r, p.factors, p.auth); }},
      // Player updates: the check and the fetch by screen token, the owner's plans.
      {"POST", "/api/player/update", kAnyone, kMayBlock,
       [p](R r) { return playerUpdate(r, p.encodings, p.updates, p.clock); }},
      {"GET", "/api/player/release/{platform}/{version}", kAnyone, kMayBlock,
       [p](R r) { return playerRelease(r, p.encodings, p.updates); }},
      {"GET", "/api/updates", kOwner, kMayBlock, [p](R r) { return getUpdates(r, p.store, p.updates); }},
      {"POST", "/api/updates/{id}/plan", kOwner, kMayBlock,
       [p](R r) { return saveUpdatePlan(r, p.store, p.updates); }},
      {"POST", "/api/updates/{id}/start", kOwner, kMayBlock,
       [p](R r) { return startUpdate(r, p.store, p.updates); }},
      {"POST", "/api/updates/{id}/rollback", kOwner, kMayBlock,
       [p](R r) { return rollBackUpdate(r, p.updates); }},
  };
  for (const Route& r : kRoutes) {
    http::Handler h = r.access == kOwner ? admin(p.auth, r.handler) : r.handler;
    if (Status s = router->Add(r.method, r.pattern, std::move(h), r.work); !s) std::abort();
  }
  return router;
}

}  // namespace

CentralHandler centralHandler(ServerParts parts) {
  std::shared_ptr<const http::Router> router = routes(parts);
  http::AsyncHandler routed = [router](const http::Request& req, http::Respond respond) {
    router->Serve(req, std::move(respond));
  };
  // The middlewares only read the request and the session table.
  return {withSecurityHeaders(withApiWriteCheck(parts.origin, std::move(routed))),
          [router](const http::Request& req) { return router->MemoryOnly(req); }};
}

}  // namespace signage
