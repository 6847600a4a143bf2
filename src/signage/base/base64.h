// Base64 (RFC 4648, the standard alphabet with "=" padding), as public tools
// such as base64(1) and PEM files write it.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace signage {

// bytes in base64, padded.
std::string EncodeBase64(std::string_view bytes);

// The bytes that text encodes, or nullopt when text is not canonical base64:
// a length that is not a multiple of four, a character outside the alphabet
// (white space included), padding anywhere but at the end, or pad bits that
// are not zero. The empty text is the empty string.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace signage
