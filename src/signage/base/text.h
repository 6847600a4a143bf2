// Unicode helpers for UTF-8 text: decoding one code point, counting code
// points, trimming Unicode white space and simple upper-casing.
//
// Invalid UTF-8 is never an error here: each byte that does not start a valid,
// shortest-form sequence (surrogates and values above U+10FFFF included) is
// one invalid unit of length 1, which counts as one character and stands for
// U+FFFD. Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signage {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // the code point, or kReplacementChar when !valid
  int size;       // bytes consumed, 1 to 4
  bool valid;
};

// Decodes the code point that starts at s[i]; i must be < s.size().
inline DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && left >= 2 && cont(i + 1)) {
    return {char32_t(c0 & 0x1F) << 6 | (b(i + 1) & 0x3F), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    const char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  } else if (c0 >= 0xF0 && c0 <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(i + 1) & 0x3F) << 12 |
                       char32_t(b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {kReplacementChar, 1, false};
}

// Appends the UTF-8 form of r to out; a surrogate or a value above U+10FFFF
// is written as U+FFFD, so the output is always valid UTF-8.
void AppendRune(std::string& out, char32_t r);

// The number of code points in s, each invalid byte counting as one.
std::size_t CountCodePoints(std::string_view s);

// True for the white space that trimming removes: tab, line feed, vertical
// tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing white space (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);

// The simple upper-case form of r (ß, U+00DF, keeps itself); the same table
// on every platform.
char32_t SimpleUpper(char32_t r);

// s with each code point mapped to its simple upper-case form, one code point
// to one (ß stays ß). Invalid bytes are copied unchanged.
std::string ToUpper(std::string_view s);

}  // namespace signage
