// The console's event feed: the query of GET /api/events read and handed to
// the live path, which answers now or holds the request.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "signage/server/handlers.h"

namespace signage {
namespace {

// The percent-decoded value of the first name=value pair of query named
// name; nullopt when there is none or its escapes are malformed.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    Result<std::string> value = http::percentDecode(pair.substr(eq + 1));
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

std::optional<int64_t> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t n = 0;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, n);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

}  // namespace

void events(const http::Request& req, http::Respond respond, LiveUpdates& live) {
  const std::optional<std::string> stream = queryValue(req.query, "stream");
  const std::optional<int64_t> after = decimal(queryValue(req.query, "after"));
  live.Events(stream ? std::optional<std::string_view>(*stream) : std::nullopt, after,
              std::move(respond), req.abandoned);
}

}  // namespace signage
