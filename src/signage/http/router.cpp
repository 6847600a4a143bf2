/*
 * Keeps a table of routes and picks one for each request. Add and AddAsync both go through add,
 * which checks the pattern, splits it into segments and rejects a duplicate shape. Both Serve
 * overloads and MemoryOnly choose through match, so they agree on the route for a given request.
 * match returns a pointer into routes_, so registration must be finished before requests are
 * served: a growing vector would move the routes.
 */
#include "signage/http/router.h"

#include <boost/container/small_vector.hpp>
#include <optional>
#include <utility>

namespace signage::http {

namespace {

// The segments of a path that starts with "/": "/" gives one empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // The caller must have checked for the leading "/". A trailing slash counts as one more, empty
  // segment: "/a/" gives "a" and "".
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!((c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

Router::Router(Handler catch_all) : catch_all_(std::move(catch_all)) {}

Status Router::Add(std::string_view method, std::string_view pattern, Handler handler, Work work) {
  Route route;
  route.handler = std::move(handler);
  route.work = work;
  return add(method, pattern, std::move(route));
}

Status Router::AddAsync(std::string_view method, std::string_view pattern, AsyncHandler handler) {
  Route route;
  route.async = std::move(handler);
  return add(method, pattern, std::move(route));
}

// Works on its own copy of the route and appends it only after the last check, so a failure leaves
// routes_ unchanged.
Status Router::add(std::string_view method, std::string_view pattern, Route route) {
  if (!validMethod(method)) {
    return Error::InvalidArgument("invalid route method \"" + std::string(method) + "\"");
  }
  const std::string where = std::string(method) + " " + std::string(pattern);
  if (pattern.empty() || pattern.front() != '/') {
    return Error::InvalidArgument("route pattern must start with \"/\": " + where);
  }
  route.method = std::string(method);
  route.pattern = std::string(pattern);
  for (std::string_view seg : splitPath(pattern)) {
    // A brace anywhere makes the segment a wildcard candidate, so "a{b}" is an error and not
    // literal text.
    const bool braces = seg.find_first_of("{}") != std::string_view::npos;
    if (!braces) {
      route.segments.push_back({std::string(seg), false});
      continue;
    }
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}' ||
        !validName(seg.substr(1, seg.size() - 2))) {
      return Error::InvalidArgument("malformed route segment \"" + std::string(seg) +
                                    "\": " + where);
    }
    std::string name(seg.substr(1, seg.size() - 2));
    for (const Segment& s : route.segments) {
      if (s.wildcard && s.text == name) {
        return Error::InvalidArgument("route wildcard {" + name + "} used twice: " + where);
      }
    }
    route.segments.push_back({std::move(name), true});
    route.has_wildcards = true;
  }
  // Compares shapes, not wildcard names: "/a/{x}" collides with "/a/{y}" but not with "/a/b".
  // match relies on this to have no ties.
  for (const Route& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < route.segments.size() && same; ++i) {
      const Segment& a = route.segments[i];
      const Segment& b = other.segments[i];
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) return Error::Conflict("duplicate route " + where);
  }
  routes_.push_back(std::move(route));
  return {};
}

// Splits the path, decodes each segment, then scans all routes while keeping the best fit so far.
// An exact method outranks GET standing in for HEAD; between equals the more specific pattern
// wins.
const Router::Route* Router::match(const Request& req, std::optional<Request>* routed) const {
  // The raw path is split before decoding, so an escaped slash stays inside its segment: "/a%2Fb"
  // is the single segment "a/b".
  const std::string_view path = req.raw_path.empty() ? std::string_view(req.path) : req.raw_path;
  if (path.empty() || path.front() != '/') return nullptr;

  // Matched twice per request when the listener asks MemoryOnly first, so
  // short paths cost no allocation beyond their segments' text.
  boost::container::small_vector<std::string, 8> segments;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    if (raw.find('%') == std::string_view::npos) {
      segments.emplace_back(raw);
    } else {
      Result<std::string> decoded = percentDecode(raw);
      // One malformed escape sends the whole request to the catch-all.
      if (!decoded) return nullptr;
      segments.push_back(std::move(*decoded));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  const Route* best = nullptr;
  bool best_exact_method = false;
  for (const Route& route : routes_) {
    const bool exact_method = route.method == req.method;
    if (!exact_method && !(route.method == "GET" && req.method == "HEAD")) continue;
    if (route.segments.size() != segments.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < segments.size() && fits; ++i) {
      const Segment& s = route.segments[i];
      fits = s.wildcard ? !segments[i].empty() : s.text == segments[i];
    }
    if (!fits) continue;
    if (best != nullptr) {
      // Method comes before specificity: for HEAD, a fitting HEAD route beats even a more literal
      // GET route, whichever was registered first.
      if (best_exact_method && !exact_method) continue;
      if (best_exact_method == exact_method) {
        // More specific: a literal where the other has a wildcard, leftmost first.
        bool more_specific = false;
        // For "/a/b", "/a/{x}" beats "/{y}/b", since they first differ at segment 0, where the
        // former is literal. Two fitting routes with the same method must differ somewhere,
        // because add refuses equal shapes, so registration order does not matter.
        for (std::size_t i = 0; i < segments.size(); ++i) {
          const bool mine = route.segments[i].wildcard;
          const bool theirs = best->segments[i].wildcard;
          if (mine != theirs) {
            more_specific = !mine;
            break;
          }
        }
        if (!more_specific) continue;
      }
    }
    best = &route;
    best_exact_method = exact_method;
  }

  // The request, body included, is copied only when there are wildcard values to add; MemoryOnly
  // passes null and avoids the copy altogether.
  if (best == nullptr || !best->has_wildcards || routed == nullptr) return best;
  Request& r = routed->emplace(req);
  r.path_params.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].wildcard) {
      r.path_params.emplace_back(best->segments[i].text, std::move(segments[i]));
    }
  }
  return best;
}

// AddAsync leaves work at its default, kMayBlock, so async routes give false here.
bool Router::MemoryOnly(const Request& req) const {
  const Route* route = match(req, nullptr);
  return route != nullptr && route->work == Work::kMemoryOnly;
}

// For a wildcard route, r refers to a copy in this frame. An async handler that answers after
// returning must therefore copy whatever it still needs from the request.
void Router::Serve(const Request& req, Respond respond) const {
  std::optional<Request> routed;
  const Route* route = match(req, &routed);
  const Request& r = routed ? *routed : req;
  if (route == nullptr) return respond(catch_all_(req));
  if (route->async) return route->async(r, std::move(respond));
  respond(route->handler(r));
}

Response Router::Serve(const Request& req) const {
  std::optional<Request> routed;
  const Route* route = match(req, &routed);
  const Request& r = routed ? *routed : req;
  if (route == nullptr) return catch_all_(req);
  if (!route->async) return route->handler(r);
  // Capturing by reference works because awaitReply runs the lambda before it returns, while
  // routed and req are still alive.
  return awaitReply([&](Respond respond) { route->async(r, std::move(respond)); });
}

}  // namespace signage::http
