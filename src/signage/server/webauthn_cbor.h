// The two CBOR forms a passkey's registration carries: the attestation
// object around the authenticator data, and the credential's public key as
// a COSE key. The Linux build reads them with libcbor; the Windows build has
// no CBOR reader and refuses, so its server offers no passkeys.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/platform/crypto.h"

namespace signage {

struct CoseKey {
  SignatureAlgorithm alg = SignatureAlgorithm::kEs256;
  // ES256: the uncompressed point 0x04 || x || y; EdDSA: the 32-byte key.
  std::string public_key;
};

struct AttestationObject {
  std::string fmt;
  std::string auth_data;
  bool empty_statement = false;  // attStmt is an empty map
};

// The COSE key at the start of bytes, and in *used how many bytes it took.
// Only EC2 P-256 with alg -7 and OKP Ed25519 with alg -8 are taken.
// Errors: kInvalidArgument naming what is wrong; kUnavailable without a
// CBOR reader.
Result<CoseKey> readCoseKey(std::string_view bytes, std::size_t* used);

// The attestation object's fmt, authData and whether attStmt is empty.
// Errors as readCoseKey's.
Result<AttestationObject> readAttestationObject(std::string_view bytes);

}  // namespace signage
