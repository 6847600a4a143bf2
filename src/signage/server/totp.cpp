/*
 * Makes and checks the time-based one-time codes of an authenticator app, and the base32 text and
 * URI that carry the secret to it. totpStep turns a time into a step number, and matchTotp
 * recomputes the codes around that step with hotpCode. It returns the step that matched, which the
 * caller has to pass as last_step next time for a used code to be refused.
 */
#include "signage/server/totp.h"

#include <array>

#include "signage/platform/crypto.h"
#include "signage/platform/tokens.h"

namespace signage {
namespace {

// Unreserved characters pass; everything else is %XX.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 0x7F give a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

// Takes five bits at a time from the top and writes no "=" padding. The byte "f" (01100110) gives
// 01100, "M", and the remaining 110 is filled with zeros to 11000, "Y".
std::string base32Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    // Strict: lower case, spaces and "=" are refused, so a caller must normalise typed text first.
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Fewer than eight bits left over are dropped: "MY" holds ten bits and decodes to one byte.
  return out;
}

Result<std::string> hotpCode(std::string_view secret, uint64_t counter, int digits) {
  std::array<char, 8> message;
  // The counter is hashed as eight bytes, highest first.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, kSha1Size> mac;
  if (Status s = hmacSha1(secret, std::string_view(message.data(), message.size()), mac); !s) {
    return s.error();
  }
  // Dynamic truncation: four bytes at the offset the last nibble names.
  const int offset = mac[kSha1Size - 1] & 0x0f;
  // The offset is at most 15, so the last byte read is 18 of 0 to 19. Masking the top bit leaves a
  // 31-bit value.
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                   (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Holds up to nine digits; ten to the tenth does not fit 32 bits.
  uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  value %= modulus;
  // Filled from the right, so leading zeros stay: 5924 with six digits becomes "005924".
  std::string code(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

int64_t totpStep(const Time& t) {
  // Floor division, so that instants before 1970 fall into the right step.
  int64_t step = t.seconds / kTotpStepSeconds;
  // With 30-second steps, second -1 divides to 0 and is corrected to step -1, while -30 is already
  // exact.
  if (t.seconds % kTotpStepSeconds < 0) --step;
  return step;
}

// Accepts one step of clock drift either way, but only steps after last_step. With now_step 100
// and last_step 99, only 100 and 101 can match.
std::optional<int64_t> matchTotp(std::string_view secret, std::string_view code,
                                 int64_t now_step, int64_t last_step) {
  if (code.size() != static_cast<std::size_t>(kTotpDigits)) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::optional<int64_t> found;
  // Every candidate is computed and compared, so the time taken does not
  // tell which step matched.
  for (int64_t step = now_step - 1; step <= now_step + 1; ++step) {
    // A negative step would turn into a huge counter in the cast below.
    if (step < 0) continue;
    Result<std::string> want = hotpCode(secret, static_cast<uint64_t>(step), kTotpDigits);
    // A code that cannot be computed counts as no match, and the earliest matching step is kept.
    if (want && equal(*want, code) && step > last_step && !found) found = step;
  }
  return found;
}

// The secret goes in unescaped because base32 letters and digits need no escaping. The digits and
// period are fixed text here and must agree with kTotpDigits and kTotpStepSeconds, or the app's
// codes will not match.
std::string otpauthUri(std::string_view issuer, std::string_view account,
                       std::string_view secret_base32) {
  return "otpauth://totp/" + percentEncode(issuer) + ":" + percentEncode(account) +
         "?secret=" + std::string(secret_base32) + "&issuer=" + percentEncode(issuer) +
         "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace signage
