// Crypto seam: the operating system's cryptographic random source, SHA-256,
// PBKDF2 with HMAC-SHA-256, HMAC-SHA-1 (authenticator codes), the check of
// an ECDSA P-256 signature (player releases) and the check of a passkey's
// signature. POSIX builds use OpenSSL; Windows uses the
// system's own BCrypt primitives, so that nothing extra ships with the
// program, and does not check passkey signatures.
//
// Stateless; every function may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha1Size = 20;

// Fills out with bytes from the cryptographic random source. Fails with
// kInternal naming the system error when the source fails.
Status randomBytes(std::span<unsigned char> out);

// The SHA-256 digest of data. Fails with kInternal only when the system's
// primitive cannot be used at all.
Status sha256(std::string_view data, std::span<unsigned char, kSha256Size> out);

// PBKDF2 with HMAC-SHA-256 over password and salt (both taken as raw bytes)
// with the given iteration count (at least 1), filling out with the derived
// key. Fails with kInternal when the system's primitive fails.
Status pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                    std::span<unsigned char> out);

// HMAC-SHA-1 of data under key (both raw bytes). Fails with kInternal only
// when the system's primitive cannot be used at all.
Status hmacSha1(std::string_view key, std::string_view data, std::span<unsigned char, kSha1Size> out);

// The public-key algorithms a passkey may use, by their COSE numbers.
enum class SignatureAlgorithm { kEs256 = -7, kEdDsa = -8 };

// Whether this build can check passkey signatures (verifySignature).
bool signaturesSupported();

// Checks signature over data with public_key. For kEs256 the key is the
// uncompressed P-256 point (0x04, x, y: 65 bytes) and the signature is DER
// (ECDSA with SHA-256); for kEdDsa the key is the 32-byte Ed25519 key and the
// signature its 64 bytes. Returns whether the signature holds; a key that is
// no valid point counts as not holding. Fails with kUnavailable where
// signaturesSupported() is false.
Result<bool> verifySignature(SignatureAlgorithm alg, std::string_view public_key,
                             std::string_view data, std::string_view signature);

inline constexpr std::size_t kP256PointSize = 65;      // 0x04, X, Y
inline constexpr std::size_t kP256SignatureSize = 64;  // r, s; big-endian, 32 bytes each

// Whether signature (r then s) is a valid ECDSA P-256 signature, with SHA-256
// as the digest, of message under the public key whose uncompressed point is
// public_point. Returns false for a signature that does not verify, whatever
// its bytes. Fails with kInvalidArgument when public_point is no point of the
// curve, and with kInternal when the system's primitive cannot be used.
Result<bool> verifyEcdsaP256Sha256(std::span<const unsigned char, kP256PointSize> public_point,
                                   std::string_view message,
                                   std::span<const unsigned char, kP256SignatureSize> signature);

}  // namespace signage
