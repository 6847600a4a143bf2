// Authenticator codes: time-based one-time passwords (RFC 6238 over the
// HMAC-based ones of RFC 4226) with HMAC-SHA-1, 30-second steps and six
// digits, as authenticator apps make them by default; and the base32 text
// and otpauth URI that carry a secret into such an app.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"

namespace signage {

inline constexpr int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
inline constexpr std::size_t kTotpSecretBytes = 20;

// RFC 4648 base32, upper case, without padding.
std::string base32Encode(std::string_view bytes);
// Its bytes back; none for a character outside the upper-case alphabet.
std::optional<std::string> base32Decode(std::string_view text);

// The HOTP value of secret at counter, cut to digits decimal digits (1 to 9)
// and written with leading zeros. Fails with kInternal when HMAC fails.
Result<std::string> hotpCode(std::string_view secret, uint64_t counter, int digits);

// The 30-second step that the instant t lies in: floor(unix seconds / 30).
int64_t totpStep(const Time& t);

// The step in [now_step - 1, now_step + 1] whose six-digit code equals code,
// compared in constant time, provided that step lies after last_step (a
// step once accepted never opens again); none otherwise, also for a code
// that is not six digits.
std::optional<int64_t> matchTotp(std::string_view secret, std::string_view code,
                                  int64_t now_step, int64_t last_step);

// "otpauth://totp/<issuer>:<account>?secret=...&issuer=...&algorithm=SHA1&
// digits=6&period=30", the parts percent-encoded.
std::string otpauthUri(std::string_view issuer, std::string_view account,
                       std::string_view secret_base32);

}  // namespace signage
