#include "signage/server/webauthn_cbor.h"

namespace signage {

// No CBOR reader in the Windows build: its server offers no passkeys.
Result<CoseKey> readCoseKey(std::string_view, std::size_t*) {
  return Error::Unavailable("passkeys need the Linux server");
}

Result<AttestationObject> readAttestationObject(std::string_view) {
  return Error::Unavailable("passkeys need the Linux server");
}

}  // namespace signage
