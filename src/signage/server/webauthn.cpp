/*
 * Judges passkey responses by stopping at the first check that fails, so a value comes back only
 * when all have passed. Both verify functions go through checkCommon, registration after its CBOR
 * envelope has been opened. checkCommon also establishes the 37-byte minimum that the later reads
 * of flags and counter at fixed offsets depend on, so it has to stay ahead of them. Nothing is
 * kept between calls: the caller stores the key and counter from registration and hands them back
 * at sign-in.
 */
#include "signage/server/webauthn.h"

#include <array>
#include <optional>

#include "signage/base/base64.h"
#include "signage/json/json_reader.h"
#include "signage/platform/tokens.h"

namespace signage {
namespace {

struct ClientData {
  std::string type;
  std::string challenge;
  std::string origin;
  std::optional<bool> cross_origin;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<ClientData> = MakeJsonTable<ClientData>(
    JsonField<&ClientData::type>{"type"}, JsonField<&ClientData::challenge>{"challenge"},
    JsonField<&ClientData::origin>{"origin"},
    JsonField<&ClientData::cross_origin>{"crossOrigin", kOmitWhenAbsent});

namespace {

// Bits of the flags byte, at offset 32 of the authenticator data. A byte of 0x45 has all three
// set: 0x01 | 0x04 | 0x40.
constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kUserVerified = 0x04;
constexpr uint8_t kAttestedData = 0x40;

Error refused(std::string what) { return Error::InvalidArgument(std::move(what)); }

// Gives the 32 raw digest bytes, not hex, because they are compared with and appended to binary
// data. Empty when hashing fails.
std::string sha256Bytes(std::string_view data) {
  std::array<unsigned char, kSha256Size> d{};
  if (!sha256(data, d)) return {};
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Steps common to both ceremonies: the client data's type, challenge and
// origin, then the authenticator data's rpIdHash and flags.
Status checkCommon(const RelyingParty& rp, std::string_view type, std::string_view challenge,
                   std::string_view client_data_json, std::string_view auth_data) {
  ClientData c;
  if (!ReadJson(client_data_json, c)) return refused("client data is not JSON");
  if (c.type != type) return refused("type");
  // The client data carries the challenge as base64url text, so the expected raw bytes are encoded
  // to match it; nothing the client sent needs decoding.
  if (!equal(c.challenge, base64UrlEncode(challenge))) return refused("challenge");
  if (c.origin != rp.origin) return refused("origin");
  // An absent crossOrigin counts as false; only an explicit true is refused.
  if (c.cross_origin.value_or(false)) return refused("cross-origin");
  // The fixed head is 32 bytes of rpIdHash, 1 of flags and 4 of counter, 37 in all.
  if (auth_data.size() < 37) return refused("authenticator data too short");
  if (!equal(auth_data.substr(0, 32), sha256Bytes(rp.id))) return refused("rpIdHash");
  const auto flags = static_cast<uint8_t>(auth_data[32]);
  if ((flags & kUserPresent) == 0) return refused("user not present");
  if ((flags & kUserVerified) == 0) return refused("user not verified");
  return {};
}

// The counter is big-endian in bytes 33 to 36: 00 00 01 02 gives 258. Each byte passes through
// unsigned char first, since a negative char would sign-extend over the higher bits. Call it only
// after checkCommon has accepted the length.
uint32_t signCountOf(std::string_view auth_data) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(auth_data[33])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(auth_data[34])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(auth_data[35])) << 8) |
         static_cast<unsigned char>(auth_data[36]);
}

}  // namespace

Result<std::string> clientDataChallenge(std::string_view client_data_json) {
  ClientData c;
  if (!ReadJson(client_data_json, c) || c.challenge.empty()) {
    return refused("client data names no challenge");
  }
  return c.challenge;
}

Result<RegisteredKey> verifyRegistration(const RelyingParty& rp, std::string_view challenge,
                                         std::string_view client_data_json,
                                         std::string_view attestation_object) {
  Result<AttestationObject> att = readAttestationObject(attestation_object);
  if (!att) return att.error();
  if (att->fmt != "none" || !att->empty_statement) return refused("attestation is not \"none\"");
  const std::string_view auth = att->auth_data;
  if (Status s = checkCommon(rp, "webauthn.create", challenge, client_data_json, auth); !s) {
    return s.error();
  }
  // After the 37-byte head come a 16-byte AAGUID and a 2-byte id length, so 55 bytes must be there
  // before the length can be read.
  if ((static_cast<uint8_t>(auth[32]) & kAttestedData) == 0 || auth.size() < 55) {
    return refused("no attested credential data");
  }
  const std::size_t id_len = (static_cast<std::size_t>(static_cast<unsigned char>(auth[53])) << 8) |
                             static_cast<unsigned char>(auth[54]);
  // The size check keeps both substr calls below within the data. An id that ends exactly at the
  // end passes here and leaves readCoseKey an empty view.
  if (id_len == 0 || id_len > 1023 || auth.size() < 55 + id_len) {
    return refused("bad credential id");
  }
  RegisteredKey out;
  out.credential_id = std::string(auth.substr(55, id_len));
  std::size_t used = 0;
  Result<CoseKey> key = readCoseKey(auth.substr(55 + id_len), &used);
  if (!key) return key.error();
  out.key = std::move(*key);
  out.sign_count = signCountOf(auth);
  return out;
}

Result<uint32_t> verifyAssertion(const RelyingParty& rp, std::string_view challenge,
                                 const CoseKey& key, uint32_t stored_count,
                                 std::string_view client_data_json,
                                 std::string_view authenticator_data,
                                 std::string_view signature) {
  if (!signaturesSupported()) return Error::Unavailable("passkeys need the Linux server");
  if (Status s = checkCommon(rp, "webauthn.get", challenge, client_data_json, authenticator_data);
      !s) {
    return s.error();
  }
  // The signature covers the authenticator data followed by the hash of the client data exactly as
  // received. Hashing re-serialized JSON would make good signatures fail.
  const std::string signed_data = std::string(authenticator_data) + sha256Bytes(client_data_json);
  Result<bool> ok = verifySignature(key.alg, key.public_key, signed_data, signature);
  if (!ok) return ok.error();
  if (!*ok) return refused("signature");
  const uint32_t count = signCountOf(authenticator_data);
  // With 5 stored, 6 passes while 5, 4 and 0 are refused; 0 after 0 passes.
  if ((count != 0 || stored_count != 0) && count <= stored_count) {
    return refused("signature counter went backwards");
  }
  return count;
}

}  // namespace signage
