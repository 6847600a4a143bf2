// The central server's front: the one route table and the middlewares
// around it.
//
// centralHandler answers every request. It puts the security headers on
// every reply, refusals and page files included; refuses writes to /api/
// that come from another site (403) or are not JSON (415); checks the
// owner's session, and for writes the CSRF token, on the owner's routes (401,
// 403); and hands the request to its route's handler (handlers.h) or, when
// no route fits, to the page files.
//
// Thread safety: the handler may run for many requests at once. It keeps no
// state of its own beyond the router, which is fixed once built; the parts
// lock themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "signage/base/time.h"
#include "signage/http/response.h"
#include "signage/server/alerts.h"
#include "signage/server/auth.h"
#include "signage/server/live_table.h"
#include "signage/server/live_updates.h"
#include "signage/server/password_hasher.h"
#include "signage/server/second_factor.h"
#include "signage/server/state_encodings.h"
#include "signage/server/updates.h"
#include "signage/store/store.h"

namespace signage {

// Everything the routes reach. Not owned: the Server owns the parts, keeps
// the texts and the path constant, and outlives its handler and every
// callback of its hasher.
struct ServerParts {
  Store& store;
  StateEncodings& encodings;  // of store's current state
  AuthState& auth;
  PasswordHasher& hasher;
  SecondFactor& factors;  // the owner's second factors
  StatusTable& status;
  WeatherTable& weather;
  Alerts& alerts;
  LiveUpdates& live;  // the screens' waits and the console's events
  Updates& updates;   // releases and roll-outs
  const Clock& clock;
  const std::string& origin;                    // the public URL less trailing "/"
  const std::string& setup_key;                 // empty when an owner existed at start
  const std::filesystem::path& setup_key_file;  // removed once the owner exists
};

// The whole front of the server: serve answers every request; memory_only
// tells whether a request's route only reads memory and never waits, so it
// may be answered on the thread that read it (HttpOptions::answers_inline).
struct CentralHandler {
  http::AsyncHandler serve;
  std::function<bool(const http::Request&)> memory_only;
};

// The front over parts. Aborts on a duplicate route, a programming error
// that the first start shows.
CentralHandler centralHandler(ServerParts parts);

}  // namespace signage
