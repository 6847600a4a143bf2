// The owner's second-factor routes: the sign-in's second step (a code or a
// passkey), and the console's settings of the factors. The sign-in steps
// count in the attempt limit of /api/login, as wrong passwords do; so do the
// console's checks of a code, which someone holding only a session could
// otherwise try without end.
#include "signage/base/base64.h"
#include "signage/http/json_reply.h"
#include "signage/server/handlers.h"

namespace signage {
namespace {

constexpr std::string_view kTooManyAttempts = "Too many attempts. Try again in ten minutes.";
// Passed to allow by each route that checks a code or an assertion under this limit, so switching
// between them gains no extra tries.
constexpr std::string_view kLoginPath = "/api/login";
constexpr int kLoginLimit = 15;
// Looser than kLoginLimit because asking for a challenge tests no secret.
constexpr int kOptionsLimit = 60;

// pending tells FinishPending which sign-in, begun with the first step, the code is to complete.
struct CodeRequest {
  std::string pending;
  std::string code;
};

// The console's form of a code, without pending, as there is no sign-in to complete.
struct OwnerCodeRequest {
  std::string code;
};

// A passkey's answer to a challenge, sent alone to sign in or inside RemovePasskeyRequest to
// confirm. Its fields stay text here and are passed on unchanged by assertionOf.
struct AssertionForm {
  std::string id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
};

struct OptionsRequest {
  std::string purpose;  // "register" or "confirm"
};

struct NewPasskeyRequest {
  std::string name;
  std::string client_data_json;
  std::string attestation_object;
};

// Carries the proof for the removal as a code, an assertion or both; SecondFactor judges what is
// enough.
struct RemovePasskeyRequest {
  std::string id;
  std::string code;
  std::optional<AssertionForm> assertion;
};

struct PasskeyInfo {
  // The formatted time, or "" when it cannot be formatted; the passkey is listed either way.
  std::string created;
  std::string id;
  std::string name;
};

struct FactorsReply {
  std::vector<PasskeyInfo> passkeys;
  bool passkeys_supported = false;
  // Is 0 whenever totp is false, so read it together with that member.
  int64_t recovery_codes_left = 0;
  bool totp = false;
};

struct TotpStartReply {
  std::string qr;  // a data: URL of the SVG image, or ""
  std::string secret;
  std::string uri;
};

// The codes in plain text, as ConfirmTotp returns them. The stored factors carry hashes of them,
// so getFactors can report how many are left but not show them.
struct RecoveryReply {
  std::vector<std::string> recovery_codes;
};

// Members in ascending byte order, as every reply's.
struct ChallengeReply {
  // Filled for a confirmation and left empty otherwise.
  std::vector<std::string> allow_credentials;
  std::string challenge;
  // Filled for a registration and left empty otherwise.
  std::vector<std::string> exclude_credentials;
  std::string rp_id;
  std::string rp_name;
  // In milliseconds, as WebAuthn counts it: two minutes.
  int64_t timeout = 120000;
  std::string user_id;
  std::string user_name;
};

}  // namespace

// The unnamed namespace is closed for these tables and reopened after them, since a specialisation
// must be declared in a namespace enclosing its template. It must also come before its first use,
// so the functions that write these types follow.
template <>
inline constexpr auto kJsonTable<CodeRequest> = MakeJsonTable<CodeRequest>(
    JsonField<&CodeRequest::pending>{"pending"}, JsonField<&CodeRequest::code>{"code"});
template <>
inline constexpr auto kJsonTable<OwnerCodeRequest> =
    MakeJsonTable<OwnerCodeRequest>(JsonField<&OwnerCodeRequest::code>{"code"});
// Stands before the table of RemovePasskeyRequest, which contains this type.
template <>
inline constexpr auto kJsonTable<AssertionForm> = MakeJsonTable<AssertionForm>(
    JsonField<&AssertionForm::id>{"id"},
    JsonField<&AssertionForm::client_data_json>{"clientDataJSON"},
    JsonField<&AssertionForm::authenticator_data>{"authenticatorData"},
    JsonField<&AssertionForm::signature>{"signature"});
template <>
inline constexpr auto kJsonTable<OptionsRequest> =
    MakeJsonTable<OptionsRequest>(JsonField<&OptionsRequest::purpose>{"purpose"});
template <>
inline constexpr auto kJsonTable<NewPasskeyRequest> = MakeJsonTable<NewPasskeyRequest>(
    JsonField<&NewPasskeyRequest::name>{"name"},
    JsonField<&NewPasskeyRequest::client_data_json>{"clientDataJSON"},
    JsonField<&NewPasskeyRequest::attestation_object>{"attestationObject"});
template <>
inline constexpr auto kJsonTable<RemovePasskeyRequest> = MakeJsonTable<RemovePasskeyRequest>(
    JsonField<&RemovePasskeyRequest::id>{"id"}, JsonField<&RemovePasskeyRequest::code>{"code"},
    JsonField<&RemovePasskeyRequest::assertion>{"assertion", kOmitWhenAbsent});
template <>
inline constexpr auto kJsonTable<PasskeyInfo> = MakeJsonTable<PasskeyInfo>(
    JsonField<&PasskeyInfo::created>{"created"}, JsonField<&PasskeyInfo::id>{"id"},
    JsonField<&PasskeyInfo::name>{"name"});
template <>
inline constexpr auto kJsonTable<FactorsReply> = MakeJsonTable<FactorsReply>(
    JsonField<&FactorsReply::passkeys>{"passkeys"},
    JsonField<&FactorsReply::passkeys_supported>{"passkeysSupported"},
    JsonField<&FactorsReply::recovery_codes_left>{"recoveryCodesLeft"},
    JsonField<&FactorsReply::totp>{"totp"});
template <>
inline constexpr auto kJsonTable<TotpStartReply> = MakeJsonTable<TotpStartReply>(
    JsonField<&TotpStartReply::qr>{"qr"}, JsonField<&TotpStartReply::secret>{"secret"},
    JsonField<&TotpStartReply::uri>{"uri"});
template <>
inline constexpr auto kJsonTable<RecoveryReply> =
    MakeJsonTable<RecoveryReply>(JsonField<&RecoveryReply::recovery_codes>{"recoveryCodes"});
template <>
inline constexpr auto kJsonTable<ChallengeReply> = MakeJsonTable<ChallengeReply>(
    JsonField<&ChallengeReply::allow_credentials>{"allowCredentials"},
    JsonField<&ChallengeReply::challenge>{"challenge"},
    JsonField<&ChallengeReply::exclude_credentials>{"excludeCredentials"},
    JsonField<&ChallengeReply::rp_id>{"rpId"}, JsonField<&ChallengeReply::rp_name>{"rpName"},
    JsonField<&ChallengeReply::timeout>{"timeout"},
    JsonField<&ChallengeReply::user_id>{"userId"},
    JsonField<&ChallengeReply::user_name>{"userName"});

namespace {

// The reply to a refusal of SecondFactor: the owner's message with its status.
http::Response refusal(const Error& e) {
  switch (e.code()) {
    case ErrorCode::kInvalidArgument:
      return http::problem(400, e.message());
    case ErrorCode::kPermission:
    case ErrorCode::kNotFound:
      // A permission error becomes 401 and a missing item 404; loginCode handles the missing case
      // itself before coming here.
      return http::problem(e.code() == ErrorCode::kNotFound ? 404 : 401, e.message());
    case ErrorCode::kConflict:
      return http::problem(409, e.message());
    case ErrorCode::kUnavailable:
      return http::problem(501, e.message());
    // Any other error is taken as a failure to save. Its own message is withheld, so internal
    // details do not reach the client.
    default:
      return http::problem(503, "Could not save. Try again in a minute.");
  }
}

PasskeyAssertion assertionOf(const AssertionForm& f) {
  // Filled by position: the order here must follow the members of PasskeyAssertion, as swapped
  // strings would still compile.
  return PasskeyAssertion{f.id, f.client_data_json, f.authenticator_data, f.signature};
}

FactorsReply factorsReply(const SecondFactor& factors) {
  // One copy serves the whole reply, so the code count and the passkey list belong to the same
  // moment even if the factors change meanwhile.
  const OwnerFactors f = factors.Current();
  FactorsReply r;
  r.passkeys_supported = signaturesSupported();
  r.totp = f.totp.has_value();
  // The hashes may be read only when totp is set. With seven hashes left the console is told 7.
  r.recovery_codes_left = f.totp ? static_cast<int64_t>(f.totp->recovery_hashes.size()) : 0;
  for (const PasskeyRecord& p : f.passkeys) {
    Result<std::string> created = FormatTime(p.created);
    r.passkeys.push_back(PasskeyInfo{created ? *created : "", p.id, p.name});
  }
  return r;
}

ChallengeReply challengeReply(SecondFactor& factors, ChallengePurpose purpose) {
  ChallengeReply r;
  // Every call makes a new challenge for the given purpose, so call this once for each reply.
  r.challenge = base64UrlEncode(factors.NewChallenge(purpose));
  r.rp_id = factors.relyingParty().id;
  r.timeout = 120000;
  // Whoever asks is not signed in yet, so the registered passkeys' ids are not given out. With an
  // empty list, WebAuthn lets the authenticator offer the passkeys it holds for rp_id.
  if (purpose == ChallengePurpose::kSignIn) return r;
  const OwnerFactors f = factors.Current();
  std::vector<std::string> ids;
  for (const PasskeyRecord& p : f.passkeys) ids.push_back(p.id);
  if (purpose == ChallengePurpose::kConfirm) {
    // Limits the confirmation to passkeys already registered with this owner.
    r.allow_credentials = std::move(ids);
    return r;
  }
  // Tells the browser which passkeys exist, so an authenticator that already holds one is not
  // registered twice.
  r.exclude_credentials = std::move(ids);
  r.rp_name = "Directory";
  r.user_id = base64UrlEncode(factors.UserHandle());
  return r;
}

}  // namespace

// Completes a sign-in that waits for its code. The session is made by signedIn, reached only after
// FinishPending succeeds.
void loginCode(const http::Request& req, http::Respond respond, SignIn sign_in) {
  // Counted before the body is read, so malformed attempts use up the limit too.
  if (!sign_in.auth.allow(req, kLoginLimit, kLoginPath)) {
    return respond(http::problem(429, kTooManyAttempts));
  }
  CodeRequest in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  if (Status s = sign_in.factors.FinishPending(in.pending, in.code); !s) {
    // Here not found means there is no such pending sign-in, which is a failure to authenticate,
    // so it gets 401 where refusal would give 404.
    if (s.error().code() == ErrorCode::kNotFound) return respond(http::problem(401, s.error().message()));
    return respond(refusal(s.error()));
  }
  respond(signedIn(sign_in.auth, sign_in.secure_cookie));
}

http::Response loginPasskeyOptions(const http::Request& req, SecondFactor& factors,
                                   AuthState& auth) {
  if (!auth.allow(req, kOptionsLimit)) return http::problem(429, kTooManyAttempts);
  return http::jsonOut(200, challengeReply(factors, ChallengePurpose::kSignIn));
}

// Signs in with the passkey alone: no pending sign-in is asked for, unlike loginCode. The
// challenge comes from loginPasskeyOptions, which must be called first.
void loginPasskey(const http::Request& req, http::Respond respond, SignIn sign_in) {
  if (!sign_in.auth.allow(req, kLoginLimit, kLoginPath)) {
    return respond(http::problem(429, kTooManyAttempts));
  }
  AssertionForm in;
  if (auto refused = http::decode(req, in)) return respond(std::move(*refused));
  // Names the same purpose loginPasskeyOptions used for its challenge; the two must stay equal.
  if (Status s = sign_in.factors.CheckPasskey(assertionOf(in), ChallengePurpose::kSignIn); !s) {
    return respond(refusal(s.error()));
  }
  respond(signedIn(sign_in.auth, sign_in.secure_cookie));
}

http::Response getFactors(const http::Request&, const SecondFactor& factors) {
  return http::jsonOut(200, factorsReply(factors));
}

http::Response startTotp(const http::Request&, SecondFactor& factors) {
  Result<TotpEnrolment> e = factors.StartTotp();
  if (!e) return refusal(e.error());
  TotpStartReply r;
  // Without an image qr stays "" instead of becoming a data: URL with no content; the secret and
  // uri are still sent, for entry by hand.
  if (!e->qr_svg.empty()) r.qr = "data:image/svg+xml;base64," + base64Encode(e->qr_svg);
  r.secret = e->secret_base32;
  r.uri = e->uri;
  return http::jsonOut(200, r);
}

http::Response confirmTotp(const http::Request& req, SecondFactor& factors) {
  OwnerCodeRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  Result<std::vector<std::string>> codes = factors.ConfirmTotp(in.code);
  if (!codes) return refusal(codes.error());
  // Send these codes in this reply or they are lost to the owner, as no other route here returns
  // them.
  return http::jsonOut(200, RecoveryReply{std::move(*codes)});
}

// A session is not enough to turn the codes off: a code is checked too, under the sign-in limit.
// The reply is the settings after the change, which spares the console a second request.
http::Response disableTotp(const http::Request& req, SecondFactor& factors, AuthState& auth) {
  if (!auth.allow(req, kLoginLimit, kLoginPath)) return http::problem(429, kTooManyAttempts);
  OwnerCodeRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  if (Status s = factors.DisableTotp(in.code); !s) return refusal(s.error());
  return http::jsonOut(200, factorsReply(factors));
}

http::Response passkeyOptions(const http::Request& req, SecondFactor& factors) {
  OptionsRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  // Checked before the purpose is looked at, so a server that cannot verify signatures makes no
  // challenge that could never be answered.
  if (!signaturesSupported()) return http::problem(501, "Passkeys need the Linux server.");
  if (in.purpose == "register") {
    return http::jsonOut(200, challengeReply(factors, ChallengePurpose::kRegister));
  }
  if (in.purpose == "confirm") {
    return http::jsonOut(200, challengeReply(factors, ChallengePurpose::kConfirm));
  }
  // Sign-in is not a purpose here; its challenges come from loginPasskeyOptions.
  return http::problem(400, "Invalid or oversized request.");
}

// Finishes a registration begun with passkeyOptions and the purpose "register". The reply is the
// full settings, the new passkey included.
http::Response addPasskey(const http::Request& req, SecondFactor& factors) {
  NewPasskeyRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  Result<PasskeyRecord> added =
      factors.RegisterPasskey(in.name, in.client_data_json, in.attestation_object);
  if (!added) return refusal(added.error());
  return http::jsonOut(200, factorsReply(factors));
}

http::Response removePasskey(const http::Request& req, SecondFactor& factors, AuthState& auth) {
  // Counted whether the proof is a code or an assertion, and before either is read.
  if (!auth.allow(req, kLoginLimit, kLoginPath)) return http::problem(429, kTooManyAttempts);
  RemovePasskeyRequest in;
  if (auto refused = http::decode(req, in)) return *refused;
  FactorProof proof{in.code, std::nullopt};
  // Converted only when sent, so SecondFactor can tell an absent assertion from one with empty
  // fields.
  if (in.assertion) proof.assertion = assertionOf(*in.assertion);
  if (Status s = factors.RemovePasskey(in.id, proof); !s) return refusal(s.error());
  return http::jsonOut(200, factorsReply(factors));
}

}  // namespace signage
