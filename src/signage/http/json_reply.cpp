/*
 * Builds the JSON replies and turns a request body into a filled target or a 400 reply. problem
 * goes through jsonOut into jsonReply, which adds the header and line feed. decodeBody sees its
 * target only as void*, which the read function supplied by decode casts back.
 */
#include "signage/http/json_reply.h"

namespace signage::http {
namespace {

constexpr std::string_view kOversized = "Invalid or oversized request.";
constexpr std::string_view kTrailing = "Invalid request body.";

struct ErrorReply {
  std::string error;
};

}  // namespace
}  // namespace signage::http

namespace signage {
template <>
inline constexpr auto kJsonTable<http::ErrorReply> =
    MakeJsonTable<http::ErrorReply>(JsonField<&http::ErrorReply::error>{"error"});
}  // namespace signage

namespace signage::http {

Response jsonReply(int status, std::string json) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json);
  r.body += '\n';
  return r;
}

Response problem(int status, std::string_view message) {
  return jsonOut(status, ErrorReply{std::string(message)});
}

Response okReply() { return jsonReply(200, R"({"ok":true})"); }

namespace detail {

std::optional<Response> decodeBody(const Request& req, void* target,
                                   Result<std::size_t> (*read)(std::string_view, void*)) {
  std::string_view body = req.body;
  const bool over = body.size() > kMaxBodyBytes || req.body_truncated;
  // over is noted before this cut, which hides the excess from read. In a body of 262145 bytes, a
  // short valid value still parses but is then refused as kTrailing, while a value the cut leaves
  // incomplete fails in read as kOversized.
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  Result<std::size_t> end = read(body, target);
  if (!end) return problem(400, kOversized);
  // Only white space may follow the value, and all of it within the cap.
  if (*end != body.size() || over) return problem(400, kTrailing);
  return std::nullopt;
}

}  // namespace detail
}  // namespace signage::http
