/*
 * Carries out the second step of signing in, and the setting up and removal of the factors behind
 * it. Short-lived entries stay in memory under mu_, while lasting factors change only inside
 * callbacks given to the file's Update. BeginPending must come before FinishPending, StartTotp
 * before ConfirmTotp, and NewChallenge before RegisterPasskey or CheckPasskey with the same
 * purpose. Codes all pass through useCode except the first one of an enrolment, and passkey
 * responses all pass through takeChallenge before their signature is looked at.
 */
#include "signage/server/second_factor.h"

#include <algorithm>
#include <array>

#include "signage/base/base64.h"
#include "signage/platform/crypto.h"
#include "signage/platform/tokens.h"
#include "signage/server/qr_code.h"
#include "signage/server/totp.h"

namespace signage {
namespace {

constexpr std::size_t kMaxPasskeys = 20;
constexpr std::size_t kMaxPasskeyName = 60;

// Takes lowercase digits only and does not check them; an odd last digit is ignored. "7f" gives 7
// << 4 | 15, the byte 127.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte above 127 does not turn into a negative index.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Relies on token giving lowercase hexadecimal, the one form fromHex reads.
std::string randomRaw(std::size_t n) { return fromHex(token(n)); }

// A recovery code as typed, reduced to its 16 hexadecimal digits: case,
// spaces and dashes do not matter.
std::string normalRecoveryCode(std::string_view code) {
  // Other characters pass through unchanged; such a code then simply matches no stored hash.
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Drops expired entries, then the oldest, until one more fits.
template <class Map>
void makeRoom(Map& map, std::size_t max, std::chrono::steady_clock::time_point now) {
  // The caller holds mu_, and adds its entry right after. With max 1000 and 1000 unexpired
  // entries, one is dropped and the new one makes 1000 again.
  std::erase_if(map, [&](const auto& kv) { return kv.second.expires <= now; });
  while (!map.empty() && map.size() >= max) {
    // The keys are random, so the map's own order says nothing about age; order comes from
    // next_order_, which both tables share.
    map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    }));
  }
}

Error wrongCode() { return Error::Permission("That code is not right. Try again."); }

}  // namespace

SecondFactor::SecondFactor(std::unique_ptr<OwnerFactorsFile> file, const Store& store,
                           const Clock& clock, const MonotonicClock& monotonic, RelyingParty rp,
                           SecondFactorOptions options)
    : file_(std::move(file)),
      store_(store),
      clock_(clock),
      monotonic_(monotonic),
      rp_(std::move(rp)),
      options_(options) {}

OwnerFactors SecondFactor::Current() const {
  // The snapshot is held for the whole call, so the admin it contains stays valid even if the
  // store moves on.
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return {};
  return file_->For(*state->admin);
}

std::string SecondFactor::BeginPending() {
  std::string id = token(32);
  std::lock_guard lock(mu_);
  const auto now = monotonic_.SteadyNow();
  makeRoom(pending_, options_.max_pending, now);
  pending_[id] = Pending{now + options_.pending_lifetime, next_order_++, options_.pending_tries};
  return id;
}

// Works in three steps: spend a try under mu_, check the code without it, then take the token
// under mu_ again. With 5 tries, five wrong codes bring tries_left to 0, and the sixth call
// removes the token and reports it gone, whatever its code.
Status SecondFactor::FinishPending(const std::string& pending, const std::string& code) {
  const Error gone = Error::NotFound("This sign-in has expired. Sign in again.");
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(pending);
    if (it == pending_.end() || it->second.expires <= monotonic_.SteadyNow() ||
        it->second.tries_left <= 0) {
      if (it != pending_.end()) pending_.erase(it);
      return gone;
    }
    // A try is spent before the check, so parallel guesses cannot exceed it.
    --it->second.tries_left;
  }
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return gone;
  if (Status s = useCode(*state->admin, code); !s) return s;
  // The token may have left the table while mu_ was free, through a parallel call or through
  // makeRoom. The code just accepted stays used up even so.
  std::lock_guard lock(mu_);
  // Only one caller can take the token, however many codes fit.
  if (pending_.erase(pending) == 0) return gone;
  return {};
}

// Tries the code as an authenticator code first, then as a recovery code. Matching and using up
// happen in the same Update callback, on the same factors.
Status SecondFactor::useCode(const Admin& admin, const std::string& code) {
  const int64_t now_step = totpStep(clock_.Now());
  return file_->Update(admin, [&](OwnerFactors& f) -> Status {
    if (!f.totp) return wrongCode();
    const std::string secret = fromHex(f.totp->secret);
    if (std::optional<int64_t> step = matchTotp(secret, code, now_step, f.totp->last_step)) {
      // The next matchTotp is given this step, which is how an accepted code is kept from serving
      // twice.
      f.totp->last_step = *step;
      return {};
    }
    const std::string normal = normalRecoveryCode(code);
    // Recovery codes have 16 digits once the dashes are gone, so any other length is refused
    // without hashing.
    if (normal.size() != 16) return wrongCode();
    const std::string hash = hashToken(normal);
    auto& hashes = f.totp->recovery_hashes;
    auto it = std::find_if(hashes.begin(), hashes.end(),
                           [&](const std::string& h) { return equal(h, hash); });
    if (it == hashes.end()) return wrongCode();
    hashes.erase(it);
    return {};
  });
}

// Writes nothing to the file: the secret lives only in enrolment_ until ConfirmTotp, so giving up
// halfway leaves the owner's factors as they were.
Result<TotpEnrolment> SecondFactor::StartTotp() {
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return Error::NotFound("There is no owner account.");
  if (file_->For(*state->admin).totp) {
    return Error::Conflict("Authenticator codes are already on.");
  }
  Enrolment e{randomRaw(kTotpSecretBytes), {}, ownerBinding(*state->admin)};
  TotpEnrolment out;
  out.secret_base32 = base32Encode(e.secret);
  out.uri = otpauthUri("Directory", state->admin->username, out.secret_base32);
  // A failed drawing is not an error: qr_svg stays empty, and the owner can still use the secret
  // or the URI.
  if (Result<std::string> svg = qrCodeSvg(out.uri)) out.qr_svg = std::move(*svg);
  std::lock_guard lock(mu_);
  // Set only now, so the lifetime does not include the time spent drawing the QR code.
  e.expires = monotonic_.SteadyNow() + options_.enrolment_lifetime;
  enrolment_ = std::move(e);
  return out;
}

Result<std::vector<std::string>> SecondFactor::ConfirmTotp(const std::string& code) {
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return Error::NotFound("There is no owner account.");
  std::optional<Enrolment> e;
  {
    std::lock_guard lock(mu_);
    // The binding check keeps an enrolment started for one account from being confirmed for
    // another that has since replaced it.
    if (enrolment_ && enrolment_->expires > monotonic_.SteadyNow() &&
        equal(enrolment_->owner, ownerBinding(*state->admin))) {
      // Copied, not taken: after a wrong code the owner can try again until the enrolment expires.
      e = enrolment_;
    }
  }
  if (!e) return Error::NotFound("Start again: this setup has expired.");
  // There is no earlier step to exclude yet, hence -1. The step matched here goes into the record,
  // so this first code counts as used.
  const std::optional<int64_t> step = matchTotp(e->secret, code, totpStep(clock_.Now()), -1);
  if (!step) return wrongCode();
  std::vector<std::string> codes;
  TotpRecord record{toHex(e->secret), *step, {}};
  for (int i = 0; i < kRecoveryCodes; ++i) {
    const std::string raw = token(8);
    // Hashed without dashes, as useCode does after normalRecoveryCode. A raw "0123456789abcdef" is
    // shown as "0123-4567-89ab-cdef", and both lead to the same hash.
    record.recovery_hashes.push_back(hashToken(raw));
    codes.push_back(raw.substr(0, 4) + "-" + raw.substr(4, 4) + "-" + raw.substr(8, 4) + "-" +
                    raw.substr(12, 4));
  }
  Status s = file_->Update(*state->admin, [&](OwnerFactors& f) -> Status {
    // Asked again here because two confirmations may both have passed the code check; the later
    // one must not replace the secret and recovery codes already handed out.
    if (f.totp) return Error::Conflict("Authenticator codes are already on.");
    f.totp = record;
    return {};
  });
  if (!s) return s.error();
  // Reached only after a successful write, so a failed one leaves the enrolment in place for
  // another attempt.
  std::lock_guard lock(mu_);
  enrolment_.reset();
  return codes;
}

// Two separate updates: the first uses the code up, the second removes the record, recovery hashes
// included. If the second fails, codes stay on and the one given is spent. Passkeys are not
// touched.
Status SecondFactor::DisableTotp(const std::string& code) {
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin || !file_->For(*state->admin).totp) {
    return Error::NotFound("Authenticator codes are off.");
  }
  if (Status s = useCode(*state->admin, code); !s) return s;
  return file_->Update(*state->admin, [](OwnerFactors& f) -> Status {
    f.totp.reset();
    return {};
  });
}

std::string SecondFactor::NewChallenge(ChallengePurpose purpose) {
  std::string raw = randomRaw(32);
  std::lock_guard lock(mu_);
  const auto now = monotonic_.SteadyNow();
  makeRoom(challenges_, options_.max_challenges, now);
  // Keyed by the base64url form because that is how the client data names the challenge; the
  // caller gets the raw bytes.
  challenges_[base64UrlEncode(raw)] =
      Challenge{now + options_.challenge_lifetime, next_order_++, purpose};
  return raw;
}

std::string SecondFactor::UserHandle() const {
  const std::shared_ptr<const State> state = store_.View();
  const std::string binding = state->admin ? ownerBinding(*state->admin) : std::string();
  // 32 hexadecimal digits make the 16 bytes. Without an owner the binding is empty, and so is the
  // handle.
  return fromHex(binding.substr(0, 32));
}

// The client data only says which challenge it answers; that counts for nothing unless the table
// holds it. raw is written only when the result is true.
bool SecondFactor::takeChallenge(const std::string& client_data_json, ChallengePurpose purpose,
                                 std::string* raw) {
  Result<std::string> named = clientDataChallenge(client_data_json);
  if (!named) return false;
  std::lock_guard lock(mu_);
  auto it = challenges_.find(*named);
  if (it == challenges_.end()) return false;
  // Copied because the erase below destroys the entry, while its purpose and expiry are still to
  // be checked.
  const Challenge c = it->second;
  // Used once, whatever the outcome.
  challenges_.erase(it);
  if (c.purpose != purpose || c.expires <= monotonic_.SteadyNow()) return false;
  std::optional<std::string> bytes = base64UrlDecode(*named);
  if (!bytes) return false;
  *raw = std::move(*bytes);
  return true;
}

// The cheap checks of name and encoding come before takeChallenge, so a response refused by them
// leaves its challenge usable.
Result<PasskeyRecord> SecondFactor::RegisterPasskey(const std::string& name,
                                                    const std::string& client_data_b64,
                                                    const std::string& attestation_b64) {
  if (!signaturesSupported()) return Error::Unavailable("Passkeys need the Linux server.");
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return Error::NotFound("There is no owner account.");
  if (name.empty() || name.size() > kMaxPasskeyName) {
    return Error::InvalidArgument("Name the passkey in 1–60 characters.");
  }
  const std::optional<std::string> client_data = base64UrlDecode(client_data_b64);
  const std::optional<std::string> attestation = base64UrlDecode(attestation_b64);
  if (!client_data || !attestation) return Error::InvalidArgument("The passkey was refused: form.");
  std::string challenge;
  if (!takeChallenge(*client_data, ChallengePurpose::kRegister, &challenge)) {
    return Error::InvalidArgument("The passkey was refused: challenge. Try again.");
  }
  Result<RegisteredKey> key = verifyRegistration(rp_, challenge, *client_data, *attestation);
  if (!key) {
    // Passed on as it is, so the caller can tell a build without support from a bad response.
    if (key.error().code() == ErrorCode::kUnavailable) return key.error();
    return Error::InvalidArgument("The passkey was refused: " + key.error().message() + ".");
  }
  PasskeyRecord record;
  // Stored as base64url text, the form in which CheckPasskey later compares it with the id the
  // browser sends.
  record.id = base64UrlEncode(key->credential_id);
  record.name = name;
  record.algorithm = static_cast<int64_t>(key->key.alg);
  record.public_key = base64UrlEncode(key->key.public_key);
  record.sign_count = key->sign_count;
  record.created = clock_.Now();
  // Both rules are checked where the list is changed, so parallel registrations cannot slip past
  // an earlier look. The duplicate check comes first: with 20 passkeys stored, a known one is
  // reported as registered and a new one as too many.
  Status s = file_->Update(*state->admin, [&](OwnerFactors& f) -> Status {
    for (const PasskeyRecord& p : f.passkeys) {
      if (p.id == record.id) return Error::Conflict("This passkey is already registered.");
    }
    if (f.passkeys.size() >= kMaxPasskeys) return Error::Conflict("Remove a passkey first.");
    f.passkeys.push_back(record);
    return {};
  });
  if (!s) return s.error();
  return record;
}

// A response that cannot be decoded is refused before its challenge is taken; after that point
// each failure costs the challenge, and the browser needs a new one.
Status SecondFactor::CheckPasskey(const PasskeyAssertion& a, ChallengePurpose purpose) {
  if (!signaturesSupported()) return Error::Unavailable("Passkeys need the Linux server.");
  const Error refused = Error::Permission("That passkey was not accepted.");
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return refused;
  const std::optional<std::string> client_data = base64UrlDecode(a.client_data_json);
  const std::optional<std::string> auth_data = base64UrlDecode(a.authenticator_data);
  const std::optional<std::string> signature = base64UrlDecode(a.signature);
  if (!client_data || !auth_data || !signature) return refused;
  std::string challenge;
  if (!takeChallenge(*client_data, purpose, &challenge)) {
    return Error::Permission("That passkey was not accepted: challenge. Try again.");
  }
  // The signature is verified inside the update so that the stored counter it is checked against
  // and the one written back belong to the same record.
  return file_->Update(*state->admin, [&](OwnerFactors& f) -> Status {
    auto it = std::find_if(f.passkeys.begin(), f.passkeys.end(),
                           [&](const PasskeyRecord& p) { return p.id == a.id; });
    if (it == f.passkeys.end()) return refused;
    const std::optional<std::string> public_key = base64UrlDecode(it->public_key);
    if (!public_key) return refused;
    const CoseKey key{static_cast<SignatureAlgorithm>(it->algorithm), *public_key};
    Result<uint32_t> count =
        verifyAssertion(rp_, challenge, key, static_cast<uint32_t>(it->sign_count), *client_data,
                        *auth_data, *signature);
    if (!count) {
      return Error::Permission("That passkey was not accepted: " + count.error().message() +
                                 ".");
    }
    it->sign_count = *count;
    return {};
  });
}

Status SecondFactor::RemovePasskey(const std::string& id, const FactorProof& proof) {
  const std::shared_ptr<const State> state = store_.View();
  if (!state->admin) return Error::NotFound("There is no owner account.");
  // Looked up before the proof is checked, so an unknown id does not use up a recovery code or a
  // challenge.
  const OwnerFactors current = file_->For(*state->admin);
  if (std::none_of(current.passkeys.begin(), current.passkeys.end(),
                   [&](const PasskeyRecord& p) { return p.id == id; })) {
    return Error::NotFound("No such passkey.");
  }
  // When an assertion is given, the code is ignored. Any of the owner's passkeys will do, the one
  // being removed included, but only with a challenge issued for kConfirm.
  if (proof.assertion) {
    if (Status s = CheckPasskey(*proof.assertion, ChallengePurpose::kConfirm); !s) return s;
  } else if (Status s = useCode(*state->admin, proof.code); !s) {
    return s;
  }
  // The id is looked for afresh, since the list may have changed during the proof; if the passkey
  // has gone by then, nothing is erased and the call still succeeds.
  return file_->Update(*state->admin, [&](OwnerFactors& f) -> Status {
    std::erase_if(f.passkeys, [&](const PasskeyRecord& p) { return p.id == id; });
    return {};
  });
}

}  // namespace signage
