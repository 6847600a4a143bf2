// The relying party's checks of a passkey's registration and sign-in
// responses, in the order the WebAuthn Level 2 verification procedures give
// them: the client data's type, challenge and origin, the authenticator
// data's rpIdHash and flags (user present and user verified, both
// required), the credential's key (ES256 or EdDSA) and, at sign-in, the
// signature and the signature counter. Attestation is "none": the
// registration's statement is not checked, only its form.
//
// The challenges themselves (issue, single use, expiry) belong to the
// caller, which passes the one it expects.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/platform/crypto.h"
#include "signage/server/webauthn_cbor.h"

namespace signage {

// Who the relying party is: the server's public origin and its host.
struct RelyingParty {
  std::string origin;  // "https://directory.example.com", no trailing "/"
  std::string id;      // "directory.example.com"
};

// The challenge a response's client data names (its base64url text), for
// finding the challenge the caller issued. Errors: kInvalidArgument when
// the client data is no JSON object with a challenge.
Result<std::string> clientDataChallenge(std::string_view client_data_json);

struct RegisteredKey {
  std::string credential_id;  // raw bytes
  CoseKey key;
  uint32_t sign_count = 0;
};

// Checks a registration (navigator.credentials.create) against the
// challenge issued for it (raw bytes). Errors: kInvalidArgument with the
// failed check ("origin", "type", ...); kUnavailable where passkeys are not
// supported.
Result<RegisteredKey> verifyRegistration(const RelyingParty& rp, std::string_view challenge,
                                         std::string_view client_data_json,
                                         std::string_view attestation_object);

// Checks a sign-in (navigator.credentials.get) by the credential stored as
// key with stored_count, against the challenge issued for it. Returns the
// counter to keep. A counter that does not go up is refused, unless both
// the stored and the new one are 0 (an authenticator without a counter).
// Errors as verifyRegistration's.
Result<uint32_t> verifyAssertion(const RelyingParty& rp, std::string_view challenge,
                                 const CoseKey& key, uint32_t stored_count,
                                 std::string_view client_data_json,
                                 std::string_view authenticator_data, std::string_view signature);

}  // namespace signage
