// Server: the central server's one HTTP handler. It owns the store, the
// sign-in state, and the in-memory live-status and weather tables, and answers
// every request of the console, the players and the health check.
//
// NewServer builds it once per `serve` process; Serve puts the security
// headers on every reply, refuses cross-site and non-JSON writes to the API,
// and hands the request to the route table. Sign-in and setup wait for their
// password hash in the PasswordHasher's queue, not on the caller's thread.
//
// Thread safety: Serve and ServeHTTP may run for many requests at once. The
// store, the auth state and the hasher lock themselves; mu_ guards status_
// and weather_. No code path holds two of these locks at once: handlers that
// need mu_ take their copy of the state first.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>

#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/http/router.h"
#include "signage/model.h"
#include "signage/result.h"
#include "signage/server/auth.h"
#include "signage/server/password_hasher.h"
#include "signage/store.h"
#include "signage/time.h"

namespace signage {

struct ServerOptions {
  const Clock* clock = &SystemClock::Instance();  // not owned
  // Measures sessions and attempt windows; not owned.
  const MonotonicClock* monotonic_clock = &SystemMonotonicClock::Instance();
  StoreOptions store;                             // passed to OpenStore
  // Iterations of the password hash. Only tests lower it, to keep sign-ins
  // fast; hashes made with another count do not verify.
  int password_iterations = kPasswordIterations;
  // How many password hashes may run at once (1 to 64). Each takes a core for
  // a good part of a second; the rest wait without spinning, so a burst of
  // sign-ins leaves a core for every other request.
  int password_hash_slots = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  // Sign-ins and setups that may wait for a slot; more are answered 503.
  // With the attempt limits, 256 is the whole allowance of 17 addresses.
  std::size_t password_queue_limit = 256;
  // Replaces the password hash (and password_iterations); for tests.
  HashFunction password_hash = {};
};

class Server {
 public:
  // Checks the public URL, opens the store in data_dir, and, while no owner
  // exists, reads or creates setup-key.txt and logs where it is. Errors:
  // "public URL must use HTTPS (HTTP allowed only on loopback)"; the store's
  // errors unchanged; a key file that cannot be read or written.
  static Result<std::unique_ptr<Server>> New(const std::filesystem::path& data_dir,
                                             std::string_view public_url,
                                             ServerOptions options = {});

  // Answers one request through respond, now or, for a sign-in or setup,
  // from a hasher thread once its hash is done; never fails.
  void Serve(const http::Request& req, http::Respond respond) const;
  // As Serve, waiting for the reply.
  http::Response ServeHTTP(const http::Request& req) const;
  http::Response operator()(const http::Request& req) const { return ServeHTTP(req); }

  // "Directory 0.1.0 at <origin>".
  std::string String() const;

  const std::string& origin() const { return origin_; }
  Store& store() const { return *store_; }

  // Sets the weather entry of a building (the weather task's only write).
  void setWeather(const std::string& building_id, Weather w) const;

  // For the stop: sign-ins and setups still waiting for a hash, and all
  // later ones, are answered 503 at once; hashes running are abandoned.
  void StopHashing() const { hasher_.Stop(); }

 private:
  Server(std::unique_ptr<Store> store, std::string origin, std::string setup_key,
         std::filesystem::path data_dir, ServerOptions options);
  void routes();

  // Handlers; each is a plain function of the request (server.cpp lists them).
  http::Response health(const http::Request& req) const;
  // auth.cpp
  http::Response session(const http::Request& req) const;
  void setup(const http::Request& req, http::Respond respond) const;
  void login(const http::Request& req, http::Respond respond) const;
  http::Response logout(const http::Request& req) const;
  http::Handler admin(http::Handler next) const;
  void cookie(http::Response& res, std::string_view value, int max_age) const;
  // buildings.cpp
  http::Response getState(const http::Request& req) const;
  http::Response newBuilding(const http::Request& req) const;
  http::Response saveDraft(const http::Request& req) const;
  http::Response publish(const http::Request& req) const;
  http::Response restore(const http::Request& req) const;
  // devices.cpp
  http::Response createDevice(const http::Request& req) const;
  http::Response revokeDevice(const http::Request& req) const;
  http::Response pair(const http::Request& req) const;
  http::Response syncPlayer(const http::Request& req) const;

  // Constant after construction.
  const std::unique_ptr<Store> store_;
  const std::string origin_;     // the public URL less trailing "/"
  const std::string setup_key_;  // empty when an owner existed at start
  const std::filesystem::path data_dir_;
  const ServerOptions options_;
  const Clock& clock_;
  std::unique_ptr<http::Router> mux_;  // filled once by routes()

  mutable AuthState auth_;  // locks itself

  mutable std::mutex mu_;
  // Protected by mu_.
  mutable std::map<std::string, DeviceStatus> status_;  // device id -> last report
  mutable std::map<std::string, Weather> weather_;      // building id -> forecast

  // Last, so that its threads, which run the sign-in's remaining steps, end
  // before the members above go.
  mutable PasswordHasher hasher_;
};

// Spelling of the entry operation that the rest of the system uses.
inline Result<std::unique_ptr<Server>> NewServer(const std::filesystem::path& data_dir,
                                                 std::string_view public_url,
                                                 ServerOptions options = {}) {
  return Server::New(data_dir, public_url, std::move(options));
}

// The first building whose id equals id byte for byte, or null.
const Building* findBuilding(const State& state, std::string_view id);
Building* findBuilding(State& state, std::string_view id);

}  // namespace signage
