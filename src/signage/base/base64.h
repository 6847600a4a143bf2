// Base64 (RFC 4648): the standard alphabet with padding, for data: URLs and
// what public tools such as base64(1) and PEM files write, and the URL-safe
// alphabet without padding, which WebAuthn uses for every binary member that
// crosses JSON.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace signage {

std::string base64Encode(std::string_view bytes);
std::string base64UrlEncode(std::string_view bytes);

// The bytes of standard, padded base64 text; none when it is not canonical:
// a length that is not a multiple of four, a character outside the alphabet
// (white space included), padding anywhere but at the end, or pad bits that
// are not zero. The empty text is the empty string.
std::optional<std::string> base64Decode(std::string_view text);

// The bytes of URL-safe base64 text without padding; none for any other
// character, a padding sign included, or an impossible length.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace signage
