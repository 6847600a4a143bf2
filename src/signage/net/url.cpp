#include "signage/net/url.h"

#include <cctype>

#include "signage/base/ascii.h"

namespace signage {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// The length of the "%XX" escape at s[i], or 0 when s[i] starts none.
std::size_t escapeAt(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]) ? 3 : 0;
}

// reg-name: unreserved characters, sub-delims and "%XX" escapes. Bytes from
// 0x80 up pass too, as the UTF-8 of an internationalised name, which URL
// parsers take and turn into its ASCII form.
bool isRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) {
      ++i;
    } else if (const std::size_t n = escapeAt(s, i)) {
      i += n;
    } else {
      return false;
    }
  }
  return true;
}

// Four decimal octets of 0 to 255, without leading zeros.
bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && std::isdigit(static_cast<unsigned char>(s[n]))) {
      value = value * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// Eight groups of one to four hex digits, the last two of which may be
// written as an IPv4 address, with "::" standing once for one or more zero
// groups.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  if (s.starts_with("::")) {
    elided = true;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && n < 5 && isHex(s[n])) ++n;
    if (n < s.size() && s[n] == '.') {  // the IPv4 tail ends the address
      if (!isIPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      if (elided) return false;
      elided = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing ":"
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// What lies between "[" and "]": an IPv6 address, with an optional zone
// ("%25" and unreserved characters or escapes), or "v<hex>.<text>".
bool isIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  const std::size_t pct = s.find('%');
  if (pct == std::string_view::npos) return isIPv6(s);
  std::string_view zone = s.substr(pct);
  if (!zone.starts_with("%25") || zone.size() == 3) return false;
  zone.remove_prefix(3);
  for (std::size_t i = 0; i < zone.size();) {
    if (isUnreserved(zone[i])) {
      ++i;
    } else if (const std::size_t n = escapeAt(zone, i)) {
      i += n;
    } else {
      return false;
    }
  }
  return isIPv6(s.substr(0, pct));
}

}  // namespace

bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool httpsOrLoopback(const Url& u) {
  return u.scheme == "https" || (u.scheme == "http" && isLoopback(u.hostname));
}

Result<Url> ParseUrl(std::string_view text) {
  const auto fail = [&] {
    return Error::InvalidArgument("invalid URL \"" + std::string(text.substr(0, 200)) + "\"");
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return fail();
  }
  Url u;
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
    return fail();
  }
  for (char c : rest.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail();
    u.scheme += AsciiLower(c);
  }
  rest = rest.substr(colon + 1);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    u.path = rest;
    return u;
  }
  rest = rest.substr(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  u.host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    u.hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail();
      port = after.substr(1);
    }
    if (!isIPLiteral(u.hostname)) return fail();
  } else {
    const std::size_t c = authority.rfind(':');
    u.hostname = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (!isRegName(u.hostname)) return fail();
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail();
  }
  u.port = port;
  return u;
}

}  // namespace signage
