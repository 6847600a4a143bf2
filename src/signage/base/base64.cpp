/*
 * Turns bytes into base64 text and back through one shared encoder and one shared decoder. The
 * public functions only choose the two signs in which the alphabets differ and whether padding is
 * written or expected. Padding is stripped before the decoder runs, so to the decoder an equals
 * sign is one more foreign character.
 */
#include "signage/base/base64.h"

#include <cstdint>
#include <optional>

namespace signage {
namespace {

// A one-byte tail gives two signs and a two-byte tail three, with zero bits filling up the last
// sign: "A" (0x41) splits into 16 and 16, so it becomes "QQ==" with padding and "QQ" without.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int sextet(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

// The bytes of unpadded text in the alphabet whose last two signs are c62
// and c63; none for any other character or an impossible length.
std::optional<std::string> decode(std::string_view text, char c62, char c63) {
  // A single left-over sign carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // Old bits may shift out at the top, since at most 12 low bits are ever pending. After "QQ" four
  // zero bits remain; "QR" leaves 0001 and is refused.
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, c62, c63);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, so that each byte string has one spelling.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64UrlEncode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counting stops at two, so a third equals sign stays in the text and makes the decoder refuse
  // it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), '+', '/');
}

std::optional<std::string> base64UrlDecode(std::string_view text) { return decode(text, '-', '_'); }

}  // namespace signage
