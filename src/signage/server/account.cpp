// The owner's account endpoints: the session reply, the first setup,
// sign-in and sign-out. Setup and sign-in wait for their password hash in
// the PasswordHasher's queue and answer from its thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "signage/base/text.h"
#include "signage/http/json_reply.h"
#include "signage/platform/tokens.h"
#include "signage/server/handlers.h"
#include "signage/server/owner_name.h"
#include "signage/server/password_hasher.h"

namespace signage {
namespace {

constexpr std::string_view kTooManyAttempts = "Too many attempts. Try again in ten minutes.";
constexpr std::string_view kBadLogin = "Username or password is incorrect.";
constexpr std::size_t kMinPasswordBytes = 14;
// Login applies this limit too, so an overlong password is turned away before it takes a place in
// the hasher's queue.
constexpr std::size_t kMaxPasswordBytes = 256;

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

// The reply to a sign-in or setup whose hash the hasher refused: its queue
// is full or too slow, the client has gone, or the server is stopping.
// Nothing was changed; a retry may pass.
http::Response hashRefused(const Error& why) {
  // Cancellation is told apart only for the wording; both cases are a 503 with the same
  // Retry-After, in seconds, to match the minute named in the text.
  http::Response res = why.code() == ErrorCode::kCancelled
                           ? http::problem(503, "The server is restarting. Try again in a minute.")
                           : http::problem(503, "The server is busy. Try again in a minute.");
  res.headers.Set("Retry-After", "60");
  return res;
}

// Adds the Set-Cookie header for the session cookie; max_age < 0 clears it.
void setSessionCookie(http::Response& res, std::string_view value, int max_age, bool secure) {
  // A max_age of -1 is written as Max-Age=0, which makes the browser drop the cookie at once. Name
  // and Path have to stay the same for setting and clearing, or the browser would treat them as
  // two cookies.
  std::string c = std::string(kSessionCookie) + "=" + std::string(value) +
                  "; Path=/; Max-Age=" + std::to_string(max_age < 0 ? 0 : max_age) + "; HttpOnly";
  // Browsers do not send a Secure cookie over plain http, so the attribute depends on how the
  // server is reached.
  if (secure) c += "; Secure";
  c += "; SameSite=Strict";
  res.headers.Add("Set-Cookie", c);
}

// The reply to a right password when a second factor must follow.
struct SecondStepReply {
  bool passkey = false;
  // Comes from BeginPending and stands in for the session, which is not created at this point.
  std::string pending;
  bool totp = false;
};

}  // namespace

// Ends both setup and a login that needs no second factor. The cookie carries just the session's
// id; the client gets its csrf value from session().
http::Response signedIn(AuthState& auth, bool secure_cookie) {
  auto [id, created] = auth.create();
  http::Response res = http::okReply();
  setSessionCookie(res, id, static_cast<int>(kSessionLifetime.count()), secure_cookie);
  return res;
}

template <>
inline constexpr auto kJsonTable<SecondStepReply> = MakeJsonTable<SecondStepReply>(
    JsonField<&SecondStepReply::passkey>{"passkey"},
    JsonField<&SecondStepReply::pending>{"pending"}, JsonField<&SecondStepReply::totp>{"totp"});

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

http::Response session(const http::Request& req, const Store& store, const AuthState& auth) {
  const std::optional<Session> s = auth.get(req);
  // One view serves the whole reply, so setup_required and the username cannot come from different
  // states.
  const std::shared_ptr<const State> state = store.View();
  SessionReply reply;
  reply.setup_required = !state->admin;
  // A session without an administrator in the state counts as signed out, which also keeps the
  // username line from reading an empty optional.
  if (s && state->admin) {
    reply.csrf = s->csrf;
    reply.signed_in = true;
    reply.username = state->admin->username;
  }
  return http::jsonOut(200, reply);
}

// Refuses what it can before hashing, then hands the rest to the hasher and returns; respond is
// called later, from the callback. The callback owns copies of what it needs, because req may be
// gone by then.
void setup(const http::Request& req, http::Respond respond, SignIn sign_in) {
  if (!sign_in.auth.allow(req, 10)) return respond(http::problem(429, kTooManyAttempts));
  SetupRequest in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  // The empty test comes first: with no setup key configured, a request with an empty key would
  // otherwise match it.
  if (sign_in.setup_key.empty() || !equal(in.key, sign_in.setup_key)) {
    return respond(http::problem(403, "Invalid setup key."));
  }
  // The name is trimmed before its length is checked and is stored trimmed. The password is taken
  // exactly as sent, spaces included.
  std::string username(TrimSpace(in.username));
  if (username.size() < kMinUsernameBytes || username.size() > kMaxUsernameBytes ||
      in.password.size() < kMinPasswordBytes || in.password.size() > kMaxPasswordBytes) {
    return respond(http::problem(
        400, "Use a username of 3–80 characters and a password of 14–256 characters."));
  }
  // The same salt goes to the hasher and into the stored Admin; login hashes with the stored one,
  // so the two must not differ.
  std::string salt = newPasswordSalt();
  sign_in.hasher.Submit(
      std::move(in.password), salt,
      [sign_in, respond, username = std::move(username), salt](Result<std::string> hash) {
        if (!hash) return respond(hashRefused(hash.error()));
        Status s = sign_in.store.Update([&](State& st) -> Status {
          // Checked inside the update because the hash takes time: two setups may wait in the
          // queue together, and the one that finishes second must find the first one's
          // administrator and change nothing.
          if (st.admin) return Error::Conflict("Administrator already configured.");
          st.admin = Admin{username, salt, *hash};
          return {};
        });
        if (!s) {
          return respond(
              http::problem(409, "Administrator already configured, or could not save account."));
        }
        // The key file goes only after the account is saved, so a failed save leaves the key for
        // another try. If the removal fails, setup still succeeds, and the administrator check
        // above turns away a later one.
        std::error_code ignored;
        std::filesystem::remove(sign_in.setup_key_file, ignored);
        respond(signedIn(sign_in.auth, sign_in.secure_cookie));
      },
      req.abandoned);
}

// Checks the password on the hasher's thread, then either opens a session or, when the owner has a
// second factor, answers with a pending value and no cookie.
void login(const http::Request& req, http::Respond respond, SignIn sign_in) {
  if (!sign_in.auth.allow(req, 15)) return respond(http::problem(429, kTooManyAttempts));
  LoginRequest in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  const std::shared_ptr<const State> state = sign_in.store.View();
  // Before setup there is no salt to hash with, so this test must come before the administrator is
  // read below. The reply is the same as for a wrong password.
  if (in.password.size() > kMaxPasswordBytes || !state->admin) {
    return respond(http::problem(401, kBadLogin));
  }
  // The hash runs whatever the username, so timing does not tell which was wrong.
  sign_in.hasher.Submit(
      std::move(in.password), state->admin->salt,
      [sign_in, respond, name = ClaimedName(in.username),
       owner = *state->admin](Result<std::string> hash) {
        if (!hash) return respond(hashRefused(hash.error()));
        // The hash is compared with the owner copied when the request came in, so it is matched
        // against the salt it was made with even if the account changes while it waits. A wrong
        // name and a wrong password get the same reply.
        if (!equal(*hash, owner.hash) || !name.Matches(owner.username)) {
          return respond(http::problem(401, kBadLogin));
        }
        // Read after the hash: a factor turned on meanwhile counts.
        const OwnerFactors factors = sign_in.factors.Current();
        if (!factors.empty()) {
          return respond(http::jsonOut(200, SecondStepReply{!factors.passkeys.empty(),
                                                            sign_in.factors.BeginPending(),
                                                            factors.totp.has_value()}));
        }
        respond(signedIn(sign_in.auth, sign_in.secure_cookie));
      },
      req.abandoned);
}

// Ends the session in AuthState as well as in the browser; clearing the cookie alone would leave
// the id usable until it expires.
http::Response logout(const http::Request& req, AuthState& auth, bool secure_cookie) {
  auth.logout(req);
  http::Response res = http::okReply();
  setSessionCookie(res, "", -1, secure_cookie);
  return res;
}

}  // namespace signage
