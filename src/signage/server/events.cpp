// The console's event feed: the query of GET /api/events read and handed to
// the live path, which answers now or holds the request.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "signage/server/handlers.h"

namespace signage {
namespace {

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
  const std::optional<std::string> stream = http::queryValue(req.query, "stream");
  const std::optional<int64_t> after = decimal(http::queryValue(req.query, "after"));
  live.Events(stream ? std::optional<std::string_view>(*stream) : std::nullopt, after,
              std::move(respond), req.abandoned);
}

}  // namespace signage
