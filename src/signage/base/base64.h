// Base64 (RFC 4648): the standard alphabet with padding, for data: URLs, and
// the URL-safe alphabet without padding, which WebAuthn uses for every
// binary member that crosses JSON.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace signage {

std::string base64Encode(std::string_view bytes);
std::string base64UrlEncode(std::string_view bytes);

// The bytes of URL-safe base64 text without padding; none for any other
// character, a padding sign included, or an impossible length.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace signage
