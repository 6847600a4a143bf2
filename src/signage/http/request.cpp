/*
 * Splits a request-target into host, path and query, and looks up single values in a query.
 * parseTarget removes scheme and authority from an absolute-form target, cuts the rest at the
 * first "?" and decodes only the path; the query stays encoded until queryValue has isolated one
 * pair. Both decode through percentDecode, so a malformed escape fails in the same way for either.
 * The functions keep no state between calls.
 */
#include "signage/http/request.h"

#include "signage/base/ascii.h"

namespace signage::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bound 0x21 also rejects a blank. Without the unsigned cast, bytes from 0x80 up would be
// negative where char is signed and count as control characters.
bool hasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) return true;
  }
  return false;
}

// Strips a case-insensitive "http://" or "https://" prefix; false if neither.
bool stripScheme(std::string_view& s) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (s.size() >= scheme.size() && EqualFoldAscii(s.substr(0, scheme.size()), scheme)) {
      s.remove_prefix(scheme.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view Request::PathParam(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside text: "%4" fails because 0 + 2 >= 2, while "%41" gives 4 * 16 +
    // 1 = 65, "A".
    if (i + 2 >= text.size()) {
      return Error::InvalidArgument("invalid URL escape");
    }
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Error::InvalidArgument("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Decoded output is not scanned again, so "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last pair would be read for ever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Names are compared undecoded, and the first match decides even if a later pair has the same
    // name.
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    Result<std::string> value = percentDecode(pair.substr(eq + 1));
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

Result<Target> parseTarget(std::string_view target) {
  if (target.empty() || hasControl(target)) return Error::InvalidArgument("invalid request target");
  Target out;
  std::string_view rest = target;
  if (rest.front() != '/') {
    if (!stripScheme(rest)) return Error::InvalidArgument("invalid request target");
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (authority.empty()) return Error::InvalidArgument("invalid request target");
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  if (path.empty()) path = "/";
  out.raw_path = std::string(path);
  Result<std::string> decoded = percentDecode(path);
  if (!decoded) return decoded.error();
  out.path = std::move(*decoded);
  return out;
}

}  // namespace signage::http
