// The central server's endpoint handlers, grouped by subject: the owner's
// account and sessions (account.cpp), buildings and their directories
// (buildings.cpp), screens with the players' sync and wait (devices.cpp),
// the console's event feed (events.cpp) and the owner's second factors
// (factor_handlers.cpp). The
// route table (routes.cpp) is their only caller; it runs the security and
// session checks before them.
//
// Each handler takes the request and only the parts of the server it uses;
// the parts are owned by the Server and outlive every call, including the
// password hasher's callbacks. Replies follow json_reply.h: jsonOut on
// success, problem on a refusal, and decode's 400 for a body it refuses; a
// changing handler maps every failure of its Update to one status.
//
// Thread safety: every handler may run for many requests at once. The parts
// lock themselves, and no handler holds two of their locks at once: those
// that need a table take their view of the state first.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/time.h"
#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/model/lookup.h"
#include "signage/model/model.h"
#include "signage/server/auth.h"
#include "signage/server/live_table.h"
#include "signage/server/live_updates.h"
#include "signage/server/password_hasher.h"
#include "signage/server/second_factor.h"
#include "signage/server/state_encodings.h"
#include "signage/store/store.h"

namespace signage {

// --- The screen a player's request presents (devices.cpp) ---

// The paired screen that a request presents the token of, with the encoded
// state it was found in, which keeps it alive.
struct PresentedScreen {
  std::shared_ptr<const EncodedState> encoded;
  const EncodedState::Screen* screen = nullptr;
  std::string token_hash;
};

// Finds the screen whose token req presents, or gives the refusal that the
// players' requests share: 401 without a bearer token of the right length,
// 403 for one that is no paired, unrevoked screen's.
std::optional<http::Response> presentedScreen(const http::Request& req, StateEncodings& encodings,
                                              PresentedScreen& out);

// --- The owner's account and sessions (account.cpp) ---

// What setup and sign-in use besides the request. The referenced parts are
// not owned; the views point into the Server's constant members.
struct SignIn {
  Store& store;
  AuthState& auth;
  PasswordHasher& hasher;
  SecondFactor& factors;
  std::string_view setup_key;  // "" when an owner existed at start
  const std::filesystem::path& setup_key_file;
  bool secure_cookie;  // the public URL is https: the cookie is Secure
};

// GET /api/session: whether setup is needed and, for a live session while an
// owner exists, the username and the CSRF token. Never refuses.
http::Response session(const http::Request& req, const Store& store, const AuthState& auth);

// POST /api/setup: creates the owner with the setup key, removes the key file
// and starts a session. The hash runs in the hasher's queue; respond is
// called once it is done, or at once on a refusal: 429 over 10 attempts, 400
// for a bad body or length, 403 for a wrong key (or none), 503 when the
// hasher refuses (full, too slow, stopping, or the client has gone: then no
// hash is spent on it), 409 when an owner exists or the save failed.
void setup(const http::Request& req, http::Respond respond, SignIn sign_in);

// POST /api/login: starts a session for the owner's name and password.
// Answers as setup does: 429 over 15 attempts, 400 for a bad body, 401 for a
// wrong name or password (or no owner), 503 when the hasher refuses. While it
// waits for the hash it keeps no more of the name than could match. When the
// owner has a second factor, a right password starts no session: the reply
// is 200 {"passkey": bool, "pending": token, "totp": bool}, and the token
// goes to /api/login/code.
void login(const http::Request& req, http::Respond respond, SignIn sign_in);

// The reply that starts a new session: 200 {"ok":true} with its cookie.
http::Response signedIn(AuthState& auth, bool secure_cookie);

// --- The owner's second factors (factor_handlers.cpp) ---
// The sign-in steps and the checks of a code count in /api/login's limit of
// 15 (429); SecondFactor's refusals map to 400 (a refused form or passkey
// response), 401 (a wrong code, an unknown or refused passkey, a pending
// sign-in that is gone), 404 (nothing to act on), 409 (already on, already
// registered), 501 (passkeys where the build has none) and 503 (a failed
// save).

// POST /api/login/code {pending, code}: ends a pending sign-in with an
// authenticator or recovery code and starts the session.
void loginCode(const http::Request& req, http::Respond respond, SignIn sign_in);
// POST /api/login/passkey/options: a sign-in challenge; 429 over 60 a window.
http::Response loginPasskeyOptions(const http::Request& req, SecondFactor& factors,
                                   AuthState& auth);
// POST /api/login/passkey {id, clientDataJSON, authenticatorData,
// signature}: starts a session for a passkey alone.
void loginPasskey(const http::Request& req, http::Respond respond, SignIn sign_in);
// GET /api/factors: {passkeys, passkeysSupported, recoveryCodesLeft, totp}.
http::Response getFactors(const http::Request& req, const SecondFactor& factors);
// POST /api/factors/totp/start: a new secret {qr, secret, uri}, shown once.
http::Response startTotp(const http::Request& req, SecondFactor& factors);
// POST /api/factors/totp/confirm {code}: turns codes on; {recoveryCodes}.
http::Response confirmTotp(const http::Request& req, SecondFactor& factors);
// POST /api/factors/totp/disable {code}: turns codes off; the factors.
http::Response disableTotp(const http::Request& req, SecondFactor& factors, AuthState& auth);
// POST /api/factors/passkeys/options {purpose: "register" | "confirm"}.
http::Response passkeyOptions(const http::Request& req, SecondFactor& factors);
// POST /api/factors/passkeys {name, clientDataJSON, attestationObject}.
http::Response addPasskey(const http::Request& req, SecondFactor& factors);
// POST /api/factors/passkeys/remove {id, code, assertion?}: needs a code or
// a passkey's confirmation.
http::Response removePasskey(const http::Request& req, SecondFactor& factors, AuthState& auth);

// POST /api/logout: forgets the request's session and clears the cookie.
http::Response logout(const http::Request& req, AuthState& auth, bool secure_cookie);

// --- Buildings, drafts, publishing and history (buildings.cpp) ---
// Each change is one Store::Update: lookup, version check and change happen
// as one step and are on disk before the reply.

// GET /api/state: buildings, screens with their live status and whether they
// are live, the version and the weather table; the X-Events-Cursor header
// carries the events' cursor taken before the state was read. With the query
// history=0 each building comes without its history member (the rest of the
// reply is the same), for a console that fetches a history when it shows it.
http::Response getState(const http::Request& req, StateEncodings& encodings,
                        const StatusTable& status, const WeatherTable& weather,
                        const LiveUpdates& live);
// GET /api/buildings/{id}: the building as the complete state reply carries
// it, history included; 404 for an unknown id.
http::Response getBuilding(const http::Request& req, const Store& store);
// POST /api/buildings: 201 with the new building's id; 400 for a bad name, a
// full installation or a failed save.
http::Response newBuilding(const http::Request& req, Store& store);
// POST /api/buildings/{id}/save: 200 with the next draft version; 400 for an
// invalid directory, 409 for an unknown building, a stale version or a
// failed save.
http::Response saveDraft(const http::Request& req, Store& store);
// POST /api/buildings/{id}/publish: 200 with the new snapshot, stamped by
// clock; 409 on any refusal of the Update.
http::Response publish(const http::Request& req, Store& store, const Clock& clock);
// POST /api/buildings/{id}/restore: copies a published revision into the
// draft; 409 on any refusal of the Update.
http::Response restore(const http::Request& req, Store& store);

// --- Screens: registration, pairing, the players' sync and wait (devices.cpp) ---

// POST /api/devices: 201 with the one-time pairing code, valid 15 minutes,
// and the server's origin for the player; 400 on any refusal.
http::Response createDevice(const http::Request& req, Store& store, const Clock& clock,
                            std::string_view origin);
// POST /api/devices/{id}/revoke: 404 for an unknown screen.
http::Response revokeDevice(const http::Request& req, Store& store);
// POST /api/player/pair: trades a valid code for the screen's token; 429 over
// 20 attempts, 403 for an invalid, expired or used code.
http::Response pair(const http::Request& req, Store& store, AuthState& auth, const Clock& clock);
// POST /api/player/sync: records the player's report through live and
// answers with the building's weather and, when the player's revision
// differs, the published snapshot. Reads the current state only. 401 without
// a token of the right length, 403 for an unknown or revoked one, 400 for
// over-long player details, 404 when the screen's building is gone.
http::Response syncPlayer(const http::Request& req, StateEncodings& encodings, LiveUpdates& live,
                          const WeatherTable& weather, const Clock& clock);
// POST /api/player/wait: the screen's wait for news (LiveUpdates::Wait),
// after the sync's checks in its order: 401, 403, decode's 400 (a member
// other than revision included), 404 when the screen's building is gone.
void playerWait(const http::Request& req, http::Respond respond, StateEncodings& encodings,
                LiveUpdates& live);

// --- The console's event feed (events.cpp) ---

// GET /api/events?stream=<id>&after=<n>: LiveUpdates::Events; an after that
// is no decimal integer counts as absent.
void events(const http::Request& req, http::Respond respond, LiveUpdates& live);

}  // namespace signage
