#include "signage/base/base64.h"

#include <algorithm>

namespace signage {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned int group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? kAlphabet[group >> (18 - 6 * j) & 63] : '=');
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t valid = last ? 4 - pad : 4;
    unsigned int group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < valid) {
        v = sextet(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<unsigned int>(v);
    }
    // Bits that the padding leaves over must be zero, so one text per value.
    if ((pad == 1 && last && (group & 0xff) != 0) || (pad == 2 && last && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(group >> 16));
    if (valid > 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (valid > 3) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace signage
