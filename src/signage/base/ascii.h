// ASCII helpers for protocol text: case folding, blank trimming and
// lower-case hexadecimal. They leave every byte above 0x7F alone, so they are
// safe on UTF-8 and never depend on the C locale. Stateless; safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signage {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal after ASCII case folding (header names, URL
// schemes).
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool StartsWithFoldAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldAscii(text.substr(0, prefix.size()), prefix);
}

// text with its first letter lowered, for a system's error message that
// follows a colon in ours ("open x: no such file or directory").
inline std::string LowerFirstAscii(std::string text) {
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

// s without leading and trailing spaces and tabs (HTTP's optional white
// space); Unicode white space is TrimSpace's (text.h).
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The n bytes at data as 2n lower-case hexadecimal characters.
inline std::string HexLower(const unsigned char* data, std::size_t n) {
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace signage
