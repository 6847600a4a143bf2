// Request: one parsed HTTP request as a handler sees it, and the parsing of
// its request-target.
//
// The listener (listener.h) fills every field but path_params, which the Router
// sets on the copy it hands to a route with wildcards. Nothing here knows the
// network library. Plain value type; a handler receives it by const reference
// and may read it from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signage/base/result.h"
#include "signage/http/headers.h"

namespace signage::http {

struct Request {
  std::string method;    // as sent, case-sensitive: "GET", "POST", ...
  std::string target;    // the request-target exactly as sent
  std::string path;      // percent-decoded path: "/" or longer, never empty
  std::string raw_path;  // the path as sent, before any "?"
  std::string query;     // the text after the first "?", undecoded; "" if none
  // The host the client asked for: the authority of an absolute-form target
  // ("GET http://127.0.0.1:8765/ HTTP/1.1"), otherwise the Host header.
  std::string host;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // The body ran past the listener's cap (HttpOptions::body_limit). body then
  // holds only its first body_limit + 1 bytes, so a handler whose own cap is
  // no larger sees the body as too long; the connection closes after the reply.
  bool body_truncated = false;
  std::string remote_address;  // peer IP address, "127.0.0.1" or "::1" style
  uint16_t remote_port = 0;
  // Stop is requested once the client has closed its end of the connection,
  // or the listener has closed it, while the reply is still owed: nobody will
  // read the reply, so costly work for it may be skipped. Never requested for
  // a request answered on the listener's own thread, or made elsewhere. Stop
  // callbacks run on the listener's I/O thread and must be brief.
  std::stop_token abandoned;
  // Values of the route pattern's {name} segments, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_params;

  // The value of the {name} segment of the matched route, or "" if the route
  // has no such segment.
  std::string_view PathParam(std::string_view name) const;
};

// The parts of a request-target.
struct Target {
  std::string path;      // decoded
  std::string raw_path;  // as sent
  std::string query;
  std::string host;  // only for an absolute-form target; "" otherwise
};

// Splits a request-target in origin form ("/a/b?q") or absolute form
// ("http://host:port/a?q"; an empty path becomes "/"). Fails with
// kInvalidArgument for any other form, for a malformed percent escape in the
// path, and for control characters.
Result<Target> parseTarget(std::string_view target);

// Decodes %XX escapes; "+" stays as it is. Fails with kInvalidArgument on a
// "%" not followed by two hexadecimal digits.
Result<std::string> percentDecode(std::string_view text);

// The percent-decoded value of the first name=value pair of query (the text
// after "?") named name: "" for a bare name, nullopt when there is no such
// pair or its escapes are malformed.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

}  // namespace signage::http
