/*
 * Splits a URL into its parts by cutting pieces off rest, and tells whether a host is a loopback
 * name. The order decides which delimiter wins: the fragment goes first, then scheme, query, path
 * and authority, so "a:b#c?d" has the fragment "c?d" and no query. Parts are copied as written,
 * without percent-decoding; only the scheme is lowercased.
 */
#include "signage/url.h"

#include <cctype>

namespace signage {

// Matches exactly and without brackets, the form ParseUrl leaves in hostname, not in host.
bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

Result<Url> ParseUrl(std::string_view text) {
  const auto fail = [&] {
    return Error::InvalidArgument("invalid URL \"" + std::string(text.substr(0, 200)) + "\"");
  };
  // Rejects control bytes, spaces and DEL anywhere; the unsigned cast lets bytes from 0x80 up
  // pass.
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
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  rest = rest.substr(colon + 1);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority: "mailto:x" gives the path "x" and leaves the host empty.
  if (rest.substr(0, 2) != "//") {
    u.path = rest;
    return u;
  }
  rest = rest.substr(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = rest.substr(slash);
  // The last "@" ends the user info, so "a@b@h" has the host "h".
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
    // Brackets are only for hosts with a colon: "[::1]" passes, "[abc]" fails.
    if (u.hostname.find(':') == std::string::npos) return fail();
  } else {
    const std::size_t c = authority.rfind(':');
    u.hostname = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    // A bare "::1" is split at its last colon, leaving ":" as hostname, and fails here.
    if (u.hostname.find_first_of("[]:") != std::string::npos) return fail();
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail();
  }
  u.port = port;
  return u;
}

}  // namespace signage
