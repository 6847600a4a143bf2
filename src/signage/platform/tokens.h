// Random tokens, digests and constant-time comparison.
//
// Every identifier, key and secret the system makes is a token: n bytes from
// the operating system's cryptographic random source written as 2n lower-case
// hexadecimal characters. All three operations are stateless and safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signage {

// A fresh token of n random bytes, 2n lower-case hexadecimal characters.
// A failure of the random source ends the process: a predictable token is
// worse than no token.
std::string token(std::size_t n);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string hashToken(std::string_view text);

// True exactly when a and b have the same length and bytes. The time taken
// depends on the length only, never on where the texts differ.
bool equal(std::string_view a, std::string_view b);

}  // namespace signage
