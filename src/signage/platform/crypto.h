// Crypto seam: the operating system's cryptographic random source, SHA-256
// and PBKDF2 with HMAC-SHA-256. POSIX builds use OpenSSL; Windows uses the
// system's own BCrypt primitives, so that nothing extra ships with the
// program.
//
// Stateless; every function may be called from any thread at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

inline constexpr std::size_t kSha256Size = 32;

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

}  // namespace signage
