// SecondFactor: the owner's second factors at work. It owns the factors'
// file (OwnerFactorsFile) and three small tables in memory: the sign-ins
// whose password passed and that wait for a code (pending tokens), the
// authenticator enrolment waiting for its first code, and the passkey
// challenges issued and not yet used.
//
// A pending token is single-use, lives 5 minutes and takes at most 5 wrong
// codes; a challenge is single-use and lives 2 minutes; both tables are
// bounded, dropping the expired and then the oldest entries, so asking for
// more cannot grow memory. Spans in memory are measured on the monotonic
// clock; authenticator steps on the wall clock, as the owner's app counts
// them.
//
// Every check reads the owner from the store first and uses only the
// factors that name that account (OwnerFactorsFile::For).
//
// Thread safety: every method may be called from any thread. mu_ guards the
// tables in memory and is held neither across the file's Update nor while
// the store is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/server/webauthn.h"
#include "signage/store/owner_factors.h"
#include "signage/store/store.h"

namespace signage {

struct SecondFactorOptions {
  std::chrono::seconds pending_lifetime{300};
  int pending_tries = 5;  // wrong codes one pending sign-in takes
  std::size_t max_pending = 1000;
  std::chrono::seconds enrolment_lifetime{600};
  std::chrono::seconds challenge_lifetime{120};
  std::size_t max_challenges = 256;
};

// What a passkey ceremony's challenge is for; a challenge serves only its own.
enum class ChallengePurpose { kRegister, kSignIn, kConfirm };

// A passkey's sign-in response, each member base64url as the browser gives it.
struct PasskeyAssertion {
  std::string id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
};

// The authenticator enrolment shown to the owner once.
struct TotpEnrolment {
  std::string secret_base32;
  std::string uri;     // otpauth://
  std::string qr_svg;  // "" where the build has no QR encoder
};

// A proof that the signed-in owner holds a factor now.
struct FactorProof {
  std::string code;  // an authenticator code or a recovery code
  std::optional<PasskeyAssertion> assertion;
};

inline constexpr int kRecoveryCodes = 10;

class SecondFactor {
 public:
  SecondFactor(std::unique_ptr<OwnerFactorsFile> file, const Store& store, const Clock& clock,
               const MonotonicClock& monotonic, RelyingParty rp, SecondFactorOptions options = {});

  // The current owner's factors (none without an owner).
  OwnerFactors Current() const;
  // Whether signing in takes a second factor after the password.
  bool Required() const { return !Current().empty(); }
  const RelyingParty& relyingParty() const { return rp_; }

  // A pending token for a sign-in whose password passed.
  std::string BeginPending();
  // Ends the pending sign-in with an authenticator or recovery code. Errors:
  // kNotFound for a token that is unknown, used, expired or out of tries
  // (the owner must start again); kPermission for a wrong code (the token
  // stays, one try less); the file's write error (nothing changes).
  Status FinishPending(const std::string& pending, const std::string& code);

  // Starts an authenticator enrolment with a new secret, replacing one in
  // progress. Errors: kConflict when codes are already on; kNotFound
  // without an owner.
  Result<TotpEnrolment> StartTotp();
  // Turns codes on once code fits the enrolment in progress; the ten
  // recovery codes, which are kept only as hashes. Errors: kNotFound with no
  // enrolment in progress (or an expired one); kPermission for a wrong
  // code; the write's error.
  Result<std::vector<std::string>> ConfirmTotp(const std::string& code);
  // Turns codes off given a current authenticator code or a recovery code.
  // Errors: kNotFound when they are off; kPermission for a wrong code.
  Status DisableTotp(const std::string& code);

  // A fresh challenge (raw bytes) for purpose. Never fails.
  std::string NewChallenge(ChallengePurpose purpose);
  // The user handle of the owner's passkeys: 16 bytes derived from the
  // account, so that a new account after a reset has a new one.
  std::string UserHandle() const;

  // Registers a passkey from a creation response (base64url members).
  // Errors: kInvalidArgument for a refused response or a bad name,
  // kConflict for a passkey already registered, kUnavailable where the build
  // has no passkeys, the write's error.
  Result<PasskeyRecord> RegisterPasskey(const std::string& name,
                                        const std::string& client_data_json,
                                        const std::string& attestation_object);
  // Checks a sign-in response against the owner's passkeys and keeps its
  // counter. Errors: kPermission for an unknown passkey or a refused
  // response (the message names the failed check), kUnavailable as above.
  Status CheckPasskey(const PasskeyAssertion& a, ChallengePurpose purpose);

  // Removes the passkey with id once proof holds. Errors: kNotFound for an
  // unknown id; kPermission for a proof that does not hold.
  Status RemovePasskey(const std::string& id, const FactorProof& proof);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point expires;
    uint64_t order = 0;  // when it was made, among all entries
    int tries_left = 0;
  };
  struct Challenge {
    std::chrono::steady_clock::time_point expires;
    uint64_t order = 0;
    ChallengePurpose purpose;
  };
  struct Enrolment {
    std::string secret;  // raw
    std::chrono::steady_clock::time_point expires;
    std::string owner;   // ownerBinding it was made for
  };

  // Accepts an authenticator or recovery code for admin's factors, using it
  // up (the step or the recovery code). kPermission when it does not fit.
  Status useCode(const Admin& admin, const std::string& code);
  // Takes the challenge named by client data for purpose; false when it is
  // unknown, used, expired or for another purpose.
  bool takeChallenge(const std::string& client_data_json, ChallengePurpose purpose,
                     std::string* raw);

  // Constant after construction.
  const std::unique_ptr<OwnerFactorsFile> file_;  // locks itself
  const Store& store_;                            // locks itself
  const Clock& clock_;
  const MonotonicClock& monotonic_;
  const RelyingParty rp_;
  const SecondFactorOptions options_;

  mutable std::mutex mu_;
  // Protected by mu_.
  std::map<std::string, Pending> pending_;       // by token
  std::map<std::string, Challenge> challenges_;  // by base64url challenge
  std::optional<Enrolment> enrolment_;
  uint64_t next_order_ = 0;
};

}  // namespace signage
