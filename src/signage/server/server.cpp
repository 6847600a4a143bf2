#include "signage/server/server.h"

#include <algorithm>

#include "signage/http/assets.h"
#include "signage/http/json_reply.h"
#include "signage/log.h"
#include "signage/platform/files.h"
#include "signage/text.h"
#include "signage/tokens.h"
#include "signage/url.h"

namespace signage {
namespace {

constexpr std::string_view kPublicUrlError =
    "public URL must use HTTPS (HTTP allowed only on loopback)";
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'";

struct HealthReply {
  std::string status;
  std::string version;
};

Status checkPublicUrl(std::string_view public_url) {
  Result<Url> u = ParseUrl(public_url);
  if (!u || u->host.empty()) return Error::InvalidArgument(std::string(kPublicUrlError));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && isLoopback(u->hostname)) return {};
  return Error::InvalidArgument(std::string(kPublicUrlError));
}

// The setup key from setup-key.txt, creating the file with a fresh key when
// it does not exist.
Result<std::string> loadSetupKey(const std::filesystem::path& file) {
  Result<std::string> text = readFile(file);
  if (!text && text.error().code() == ErrorCode::kNotFound) {
    std::string key = token(24);
    if (Status s = atomicWrite(file, key, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
        !s) {
      return s.error();
    }
    return key;
  }
  if (!text) return text.error();
  return std::string(TrimSpace(*text));
}

}  // namespace

template <>
inline constexpr auto kJsonTable<HealthReply> = MakeJsonTable<HealthReply>(
    JsonField<&HealthReply::status>{"status"}, JsonField<&HealthReply::version>{"version"});

const Building* findBuilding(const State& state, std::string_view id) {
  if (!state.buildings) return nullptr;
  for (const Building& b : *state.buildings) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

Building* findBuilding(State& state, std::string_view id) {
  return const_cast<Building*>(findBuilding(static_cast<const State&>(state), id));
}

Result<std::unique_ptr<Server>> Server::New(const std::filesystem::path& data_dir,
                                            std::string_view public_url, ServerOptions options) {
  if (Status s = checkPublicUrl(public_url); !s) return s.error();
  Result<std::unique_ptr<Store>> store = OpenStore(data_dir, options.store);
  if (!store) return store.error();

  std::string origin(public_url);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  std::string setup_key;
  if (!(*store)->View()->admin) {
    const std::filesystem::path file = data_dir / "setup-key.txt";
    Result<std::string> key = loadSetupKey(file);
    if (!key) return key.error();
    setup_key = std::move(*key);
    Log("First administrator setup required; key file: " + file.string());
  }
  std::unique_ptr<Server> server(new Server(std::move(*store), std::move(origin),
                                            std::move(setup_key), data_dir, options));
  server->routes();
  return server;
}

Server::Server(std::unique_ptr<Store> store, std::string origin, std::string setup_key,
               std::filesystem::path data_dir, ServerOptions options)
    : store_(std::move(store)),
      origin_(std::move(origin)),
      setup_key_(std::move(setup_key)),
      data_dir_(std::move(data_dir)),
      options_(options),
      clock_(*options.clock),
      auth_(*options.monotonic_clock),
      hasher_(PasswordHasherOptions{
          .slots = options.password_hash_slots,
          .queue_limit = options.password_queue_limit,
          .hash = options.password_hash
                      ? options.password_hash
                      : [iterations = options.password_iterations](
                            std::string_view password, std::string_view salt,
                            std::stop_token) { return passwordHash(password, salt, iterations); },
      }) {}

void Server::routes() {
  mux_ = std::make_unique<http::Router>(http::assetHandler());
  const auto bind = [this](http::Response (Server::*h)(const http::Request&) const) {
    return [this, h](const http::Request& req) { return (this->*h)(req); };
  };
  // Sign-in and setup answer once their hash is done.
  const auto later = [this](void (Server::*h)(const http::Request&, http::Respond) const) {
    return [this, h](const http::Request& req, http::Respond respond) {
      (this->*h)(req, std::move(respond));
    };
  };
  if (!mux_->AddAsync("POST", "/api/setup", later(&Server::setup)) ||
      !mux_->AddAsync("POST", "/api/login", later(&Server::login))) {
    std::abort();
  }
  struct Route {
    const char* method;
    const char* pattern;
    http::Response (Server::*handler)(const http::Request&) const;
    bool admin;
  };
  const Route kRoutes[] = {
      {"GET", "/healthz", &Server::health, false},
      {"GET", "/api/session", &Server::session, false},
      {"POST", "/api/logout", &Server::logout, true},
      {"GET", "/api/state", &Server::getState, true},
      {"POST", "/api/buildings", &Server::newBuilding, true},
      {"POST", "/api/buildings/{id}/save", &Server::saveDraft, true},
      {"POST", "/api/buildings/{id}/publish", &Server::publish, true},
      {"POST", "/api/buildings/{id}/restore", &Server::restore, true},
      {"POST", "/api/devices", &Server::createDevice, true},
      {"POST", "/api/devices/{id}/revoke", &Server::revokeDevice, true},
      {"POST", "/api/player/pair", &Server::pair, false},
      {"POST", "/api/player/sync", &Server::syncPlayer, false},
  };
  for (const Route& r : kRoutes) {
    http::Handler h = bind(r.handler);
    if (r.admin) h = admin(std::move(h));
    // The table above is fixed; a duplicate is a programming error.
    if (Status s = mux_->Add(r.method, r.pattern, std::move(h)); !s) std::abort();
  }
}

void Server::Serve(const http::Request& req, http::Respond respond) const {
  // Every reply carries these, refusals and static files included.
  http::Respond secured = [respond = std::move(respond)](http::Response res) {
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Referrer-Policy", "no-referrer");
    res.headers.Set("X-Frame-Options", "SAMEORIGIN");
    res.headers.Set("Content-Security-Policy", kContentSecurityPolicy);
    res.headers.Set("Cache-Control", "no-store");
    respond(std::move(res));
  };
  const bool api_write = req.path.rfind("/api/", 0) == 0 && req.method != "GET";
  if (api_write) {
    const std::string_view origin = req.headers.Get("Origin");
    const std::string_view type = req.headers.Get("Content-Type");
    if (!origin.empty() && origin != origin_) {
      return secured(http::problem(403, "This request came from a different website."));
    }
    if (type.size() < 16 || type.substr(0, 16) != "application/json") {
      return secured(http::problem(415, "Use JSON for this request."));
    }
  }
  mux_->Serve(req, std::move(secured));
}

http::Response Server::ServeHTTP(const http::Request& req) const {
  return http::awaitReply([&](http::Respond respond) { Serve(req, std::move(respond)); });
}

std::string Server::String() const {
  return std::string("Directory ") + kVersion + " at " + origin_;
}

http::Response Server::health(const http::Request&) const {
  return http::jsonOut(200, HealthReply{"ok", kVersion});
}

void Server::setWeather(const std::string& building_id, Weather w) const {
  std::lock_guard lock(mu_);
  weather_[building_id] = std::move(w);
}

}  // namespace signage
