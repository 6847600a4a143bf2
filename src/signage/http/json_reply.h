// The JSON reply and request-body conventions shared by the server's API and
// the player's local API: jsonOut, problem and decode.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"

namespace signage::http {

// The largest request body decode reads, in bytes.
inline constexpr std::size_t kMaxBodyBytes = 262144;

// A reply with Content-Type "application/json" and the status, whose body is
// v as compact JSON followed by one line feed. A value that cannot be written
// (never the case for what the system stamps itself) gives a 500 reply.
Response jsonReply(int status, std::string json);
template <class T>
Response jsonOut(int status, const T& v) {
  Result<std::string> text = WriteJson(v);
  if (!text) return jsonReply(500, R"({"error":"Internal error."})");
  return jsonReply(status, std::move(*text));
}

// The error reply: {"error": message} with the status.
Response problem(int status, std::string_view message);

// {"ok":true} with status 200.
Response okReply();

// Reads the request body into target: one JSON value from at most
// kMaxBodyBytes bytes, members matched to target's fields without regard to
// letter case, unknown members refused; only white space may follow, within
// the cap. A literal null leaves target as it was. Returns nothing on success,
// otherwise the 400 reply to send: "Invalid or oversized request." for an
// empty, malformed, mistyped or over-long value or an unknown member;
// "Invalid request body." for anything after the value, including white space
// that runs past the cap. On failure target may be partly filled.
namespace detail {
std::optional<Response> decodeBody(const Request& req, void* target,
                                   Result<std::size_t> (*read)(std::string_view, void*));
}
template <class T>
std::optional<Response> decode(const Request& req, T& target) {
  return detail::decodeBody(req, &target, [](std::string_view text, void* t) {
    return ReadJsonValue(text, *static_cast<T*>(t), ReadOptions{.refuse_unknown = true});
  });
}

}  // namespace signage::http
