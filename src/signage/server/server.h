// Server: the central server's one HTTP handler. It owns the store, the
// sign-in state and the owner's second factors, the password hasher, the in-memory live-status and weather
// tables, the alert engine and the live path (the screens' waits and the
// console's events), and answers every request of the console, the players
// and the health check through the route table (routes.h), whose handlers
// (handlers.h, alerts.h) each get only the parts they use.
//
// NewServer builds it once per `serve` process. Sign-in and setup wait for
// their password hash in the PasswordHasher's queue, not on the caller's
// thread; screens' waits and the console's events requests are held by the
// live path without a thread. The weather task writes the weather table and
// reads the store through weather() and store(); the alert task steps
// alerts(), which reads the store and the status table; the expiry task ends
// the holds (RunHoldExpiry). Every store change, whoever makes it, reaches the
// live path through the store's change hook.
//
// Thread safety: Serve and ServeHTTP may run for many requests at once, and
// beside the weather and expiry tasks. Each part locks itself (the store, the
// auth state, the hasher, each table); no code path holds two of these locks
// at once, handlers that need a table taking their view of the state first,
// except the live path, which takes the others' as leaves under its own (see
// live_updates.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/server/alerts.h"
#include "signage/server/auth.h"
#include "signage/server/live_table.h"
#include "signage/server/live_updates.h"
#include "signage/server/password_hasher.h"
#include "signage/server/routes.h"
#include "signage/server/second_factor.h"
#include "signage/server/state_encodings.h"
#include "signage/server/updates.h"
#include "signage/store/store.h"

namespace signage {

struct ServerOptions {
  const Clock* clock = &SystemClock::Instance();  // not owned
  // Measures sessions, attempt windows and password hashes; not owned.
  const MonotonicClock* monotonic_clock = &SystemMonotonicClock::Instance();
  StoreOptions store;  // passed to OpenStore
  // The queue of sign-ins and setups waiting for their password hash, and
  // the hash; its clock is monotonic_clock.
  PasswordHasherOptions password_hasher;
  // The alert engine; a null clock there means the server's clock.
  AlertsOptions alerts;
  // The key that signs player releases; the build's own when absent.
  std::optional<ReleaseKey> release_key;
  // How long a screen's wait or the console's events request is held with
  // nothing new, on monotonic_clock. Below the listener's write_timeout,
  // which counts from the request.
  std::chrono::milliseconds wait_hold{25000};
  // How long a screen counts as live after its last wait ended; no shorter
  // than wait_hold.
  std::chrono::milliseconds live_grace{60000};
  // The owner's second factors: pending sign-ins and passkey challenges.
  SecondFactorOptions second_factor{};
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
  void Serve(const http::Request& req, http::Respond respond);
  // As Serve, waiting for the reply.
  http::Response ServeHTTP(const http::Request& req);
  // Whether Serve answers req before it returns, without blocking: such
  // requests may be served on the listener's I/O thread.
  bool AnswersInline(const http::Request& req) const;

  // "Directory 0.1.0 at <origin>".
  std::string String() const;

  const std::string& origin() const { return origin_; }
  // The persistent state; the weather task reads it, tests change it.
  Store& store() { return *store_; }
  // The forecasts; the weather task's only place to write.
  WeatherTable& weather() { return weather_; }
  // The alert engine, which the alert task steps.
  Alerts& alerts() { return alerts_; }
  // The owner's second factors.
  SecondFactor& factors() { return factors_; }

  // For the stop: sign-ins and setups still waiting for a hash, and all
  // later ones, are answered 503 at once; hashes running are abandoned.
  void StopHashing() { hasher_.Stop(); }
  // For the stop: every held wait and events request, and every later one
  // that would be held, is answered at once (LiveUpdates::Stop).
  void StopHolds() { live_.Stop(); }

  // The expiry task of `serve`, until stop (LiveUpdates::RunExpiry).
  void RunHoldExpiry(std::stop_token stop) { live_.RunExpiry(std::move(stop)); }
  // One step of it at monotonic_clock's now, for tests that move a fake clock
  // (LiveUpdates::ExpireHolds).
  std::optional<std::chrono::steady_clock::time_point> ExpireHolds() { return live_.ExpireHolds(); }

 private:
  Server(std::unique_ptr<Store> store, std::unique_ptr<AlertSettingsFile> alert_settings,
         std::unique_ptr<OwnerFactorsFile> factors, std::string rp_id,
         UpdateFiles update_files, std::string origin, std::string setup_key,
         std::filesystem::path setup_key_file,
         const ServerOptions& options);

  // Constant after construction.
  const std::unique_ptr<Store> store_;  // locks itself
  const std::string origin_;            // the public URL less trailing "/"
  const std::string setup_key_;         // empty when an owner existed at start
  const std::filesystem::path setup_key_file_;
  const Clock& clock_;  // not owned

  // Each locks itself.
  StateEncodings encodings_;  // of store_'s current state
  AuthState auth_;
  SecondFactor factors_;  // second-factor.json and the sign-ins waiting for it
  StatusTable status_;    // device id -> last report
  WeatherTable weather_;  // building id -> forecast
  Alerts alerts_;         // reads store_ and status_
  Updates updates_;       // reads status_
  // Over encodings_ and status_; the store's change hook calls it.
  LiveUpdates live_;
  // After the parts its callbacks use, so that its threads, which run the
  // sign-in's remaining steps, end before those parts go.
  PasswordHasher hasher_;

  // The route table over all of the above; fixed once built.
  const CentralHandler handler_;
};

// Spelling of the entry operation that the rest of the system uses.
inline Result<std::unique_ptr<Server>> NewServer(const std::filesystem::path& data_dir,
                                                 std::string_view public_url,
                                                 ServerOptions options = {}) {
  return Server::New(data_dir, public_url, std::move(options));
}

}  // namespace signage
