// Url: the parts of an absolute URL, as the server's public-URL check, the
// player's server-origin check and the weather client need them, and the
// transport rule that both origin checks share.
//
// Plain value type; ParseUrl is stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

struct Url {
  std::string scheme;    // lower-cased
  bool has_userinfo = false;
  std::string host;      // the authority less user info: "name:port", "[::1]:80"
  std::string hostname;  // host without port and without IPv6 brackets
  std::string port;      // digits after the host's ":", "" when none
  std::string path;      // as written, "" when none
  std::string query;     // after "?", without it
  std::string fragment;  // after "#", without it
  bool has_query = false;
  bool has_fragment = false;
};

// Splits an absolute URL "scheme://authority/path?query#fragment". Fails with
// kInvalidArgument when there is no scheme, on control characters or blanks,
// on a host outside the URL grammar, and on a port that is not all digits.
// A host is a name of letters, digits, "-._~!$&'()*+,;=", "%XX" escapes and
// non-ASCII bytes, or a bracketed IPv6 address (with an optional "%25" zone)
// or "v<hex>.<text>" literal; anything else ("{", "\", "|", "<", a bad "%"
// escape, a malformed address) fails. A text without "//" after the scheme
// parses with an empty host.
Result<Url> ParseUrl(std::string_view text);

// True exactly for "localhost", "127.0.0.1" and "::1", byte for byte: the
// host names (Url::hostname) that may be reached over plain http.
bool isLoopback(std::string_view host);

// The rule for where the system's own traffic may go: true for an https URL,
// and for an http one whose hostname isLoopback; false for every other
// scheme. Only the scheme and the hostname are looked at.
bool httpsOrLoopback(const Url& u);

}  // namespace signage
