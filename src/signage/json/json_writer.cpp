#include "signage/json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "signage/base/ascii.h"
#include "signage/base/text.h"

namespace signage {
namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Bytes that a string carries through unchanged: printable ASCII (and DEL)
// other than the quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// True when none of the eight bytes in x needs attention: no control, quote,
// backslash, <, >, & or byte of a multi-byte sequence.
inline bool allPlain(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  constexpr uint64_t k80 = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  const uint64_t special = ((x - k01 * 0x20) & ~x & k80) | (x & k80) | has_zero(x ^ (k01 * '"')) |
                           has_zero(x ^ (k01 * '\\')) | has_zero(x ^ (k01 * '<')) |
                           has_zero(x ^ (k01 * '>')) | has_zero(x ^ (k01 * '&'));
  return special == 0;
}

// The most bytes that escaping makes of one byte of input (\u00xx).
constexpr std::size_t kMaxEscapedPerByte = 6;

// Writes s quoted and escaped at d, which has room for
// kMaxEscapedPerByte * s.size() + 2 bytes; returns the end.
char* escapeString(char* d, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  *d++ = '"';
  std::size_t i = 0;
  while (i < n) {
    for (uint64_t x; i + 8 <= n; i += 8, d += 8) {
      std::memcpy(&x, p + i, 8);
      if (!allPlain(x)) break;
      std::memcpy(d, &x, 8);
    }
    while (i < n && kPlain[static_cast<unsigned char>(p[i])]) *d++ = p[i++];
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(s, i);
      const char* out = p + i;
      std::size_t len = static_cast<std::size_t>(r.size);
      if (!r.valid) {
        out = kReplacementUtf8;
        len = 3;
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out = r.rune == 0x2028 ? "\\u2028" : "\\u2029";
        len = 6;
      }
      std::memcpy(d, out, len);
      d += len;
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '"':
        *d++ = '"';
        break;
      case '\\':
        *d++ = '\\';
        break;
      case '\b':
        *d++ = 'b';
        break;
      case '\f':
        *d++ = 'f';
        break;
      case '\n':
        *d++ = 'n';
        break;
      case '\r':
        *d++ = 'r';
        break;
      case '\t':
        *d++ = 't';
        break;
      default:
        std::memcpy(d, "u00", 3);
        d[3] = kHexDigits[c >> 4];
        d[4] = kHexDigits[c & 15];
        d += 5;
    }
    ++i;
  }
  *d++ = '"';
  return d;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize(old + kMaxEscapedPerByte * s.size() + 2);
  char* end = escapeString(out.data() + old, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// Room that formatNumber needs: "-0.00000" and 17 digits at the most.
constexpr std::size_t kMaxNumberText = 32;

// Writes finite v at d as AppendJsonNumber describes; returns the end.
char* formatNumber(char* d, double v) {
  // The shortest digits that read back as v, as [-]d[.ddd]e±XX.
  char buf[kMaxNumberText];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::size_t len = static_cast<std::size_t>(end - buf);
    // No leading zero in a two-digit exponent: e-07 becomes e-7.
    if (buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    std::memcpy(d, buf, len);
    return d + len;
  }
  const char* p = buf;
  if (*p == '-') *d++ = *p++;
  const char* e = std::find(p, static_cast<const char*>(end), 'e');
  char digits[20];
  std::size_t n = 0;
  digits[n++] = *p;
  for (const char* q = p + 2; q < e; ++q) digits[n++] = *q;
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  if (exp < 0) {
    const std::size_t zeros = static_cast<std::size_t>(-exp - 1);
    *d++ = '0';
    *d++ = '.';
    std::memset(d, '0', zeros);
    d += zeros;
    std::memcpy(d, digits, n);
    return d + n;
  }
  const std::size_t whole = static_cast<std::size_t>(exp) + 1;  // digits before the point
  if (n <= whole) {
    std::memcpy(d, digits, n);
    std::memset(d + n, '0', whole - n);
    return d + whole;
  }
  std::memcpy(d, digits, whole);
  d += whole;
  *d++ = '.';
  std::memcpy(d, digits + whole, n - whole);
  return d + (n - whole);
}

}  // namespace

void AppendJsonNumber(std::string& out, double v) {
  char buf[kMaxNumberText];
  out.append(buf, formatNumber(buf, v));
}

void JsonWriter::grow(std::size_t n) {
  // Doubling keeps appends amortised constant; resize fills the new room,
  // which is cheaper than a capacity check on every byte.
  buf_.resize(std::max({len_ + n, 2 * buf_.size(), std::size_t{256}}));
}

void JsonWriter::lineBreak(std::size_t depth) {
  const std::size_t n = 1 + depth * indent_.size();
  if (line_.size() < n) {
    // push_back, not assignment: GCC 12 (its bug 105651) reports a false
    // overlap in the copy an assignment inlines, in the Windows build.
    if (line_.empty()) line_.push_back('\n');
    while (line_.size() < n) line_ += indent_;
  }
  put(std::string_view(line_).substr(0, n));
}

void JsonWriter::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

void JsonWriter::Key(std::string_view key) {
  separate();
  char* d = room(kMaxEscapedPerByte * key.size() + 4);
  char* end = escapeString(d, key);
  *end++ = ':';
  if (indented_) *end++ = ' ';
  len_ += static_cast<std::size_t>(end - d);
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  char* d = room(kMaxEscapedPerByte * s.size() + 2);
  len_ += static_cast<std::size_t>(escapeString(d, s) - d);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char* d = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - d);
}

void JsonWriter::Number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    fail(Error::InvalidArgument("cannot write a number that is not finite"));
    put('0');
    return;
  }
  char* d = room(kMaxNumberText);
  len_ += static_cast<std::size_t>(formatNumber(d, v) - d);
}

void JsonWriter::TimeValue(const Time& t) {
  beforeValue();
  Result<std::string> text = FormatTime(t);
  if (!text) {
    fail(text.error());
    put("null");
    return;
  }
  put('"');
  put(*text);
  put('"');
}

Result<std::string> JsonWriter::Finish() && {
  if (failed_) return error_;
  buf_.resize(len_);
  return std::move(buf_);
}

}  // namespace signage
