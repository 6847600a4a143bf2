// Router: sends a request to the handler registered for its method and path
// pattern, and every request that fits no pattern to a catch-all handler.
//
// A pattern is "/" followed by segments separated by "/"; a segment is either
// literal text, matched exactly against the percent-decoded request segment,
// or "{name}", which matches exactly one non-empty segment and hands its
// decoded value to the handler as Request::PathParam(name). There is no prefix
// matching: "/a" matches neither "/a/" nor "/a/b". A GET pattern also answers
// HEAD (the listener drops the body); a HEAD pattern registered on its own
// takes precedence. When several patterns fit, the one with a literal segment
// where the other has a wildcard, at the first segment where they differ, wins.
// The router never answers 405: a known path with another method goes to the
// catch-all like any unknown path.
//
// A route's handler is a Handler or an AsyncHandler (AddAsync); both kinds
// answer through either Serve. A Handler route may be added as kMemoryOnly:
// its handler only reads and writes memory, never the disk, never waits for
// another thread, and takes microseconds, so the listener may run it on the
// thread that read the request (HttpOptions::answers_inline, MemoryOnly).
//
// Thread safety: Add and AddAsync are for start-up only. Once routes are registered, Serve
// may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/result.h"
#include "signage/http/request.h"
#include "signage/http/response.h"

namespace signage::http {

// What a route's handler may do to the thread that runs it.
enum class Work {
  kMayBlock,    // writes files, waits for a lock held across a write, or for a queue
  kMemoryOnly,  // reads and writes memory only, briefly; never waits
};

class Router {
 public:
  // catch_all answers every request that fits no registered route.
  explicit Router(Handler catch_all);

  // Registers handler for method (case-sensitive, e.g. "GET") and pattern.
  // Errors, with nothing registered:
  //   kInvalidArgument: an empty or lower-case method; a pattern that does not
  //     start with "/", a malformed "{name}" segment or a name used twice;
  //   kConflict: a route with the same method and the same pattern shape
  //     (wildcard names aside) exists: "duplicate route <method> <pattern>".
  Status Add(std::string_view method, std::string_view pattern, Handler handler,
             Work work = Work::kMayBlock);
  // As Add, for a handler that may answer after it returns.
  Status AddAsync(std::string_view method, std::string_view pattern, AsyncHandler handler);

  // Runs the best-fitting route's handler, or the catch-all, and passes its
  // reply to respond. A route with wildcards receives a copy of req with
  // path_params filled in.
  void Serve(const Request& req, Respond respond) const;
  // As above, waiting for the reply of an AsyncHandler route.
  Response Serve(const Request& req) const;
  Response operator()(const Request& req) const { return Serve(req); }

  // Whether the route that would serve req was added as kMemoryOnly. The
  // catch-all and async routes count as kMayBlock.
  bool MemoryOnly(const Request& req) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool has_wildcards = false;
    Handler handler;     // set for a route added by Add
    AsyncHandler async;  // set for a route added by AddAsync
    Work work = Work::kMayBlock;
  };

  Status add(std::string_view method, std::string_view pattern, Route route);
  // The route for req, or null for the catch-all. When the route has
  // wildcards and routed is given, it receives req with its path_params.
  const Route* match(const Request& req, std::optional<Request>* routed) const;

  Handler catch_all_;
  std::vector<Route> routes_;
};

}  // namespace signage::http
