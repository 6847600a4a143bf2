// The router's matching over the server's route shapes: any method and path,
// no crash; a route with wildcards sees each one filled with a non-empty
// value.
#include "fuzz/fuzz_util.h"
#include "signage/http/router.h"

namespace {

signage::http::Response status(int code) {
  signage::http::Response r;
  r.status = code;
  return r;
}

// Built on the first call and never freed, so every input in the process runs against the same
// routing table.
const signage::http::Router& router() {
  static const signage::http::Router* r = [] {
    auto* out = new signage::http::Router(
        [](const signage::http::Request&) { return status(404); });
    // Every route shares this handler. A route without wildcards has nothing to loop over and just
    // answers 200, while an empty wildcard value aborts the run.
    const auto params = [](const signage::http::Request& req) {
      for (const auto& [name, value] : req.path_params) {
        if (value.empty()) signage::fuzz::fail("empty wildcard", name);
      }
      return status(200);
    };
    static const char* const kRoutes[][2] = {
        {"GET", "/healthz"},
        {"GET", "/api/state"},
        {"POST", "/api/buildings"},
        {"POST", "/api/buildings/{id}/draft"},
        {"POST", "/api/buildings/{id}/publish"},
        {"POST", "/api/buildings/{id}/restore/{revision}"},
        {"POST", "/api/devices/{id}/revoke"},
        {"GET", "/{a}/{b}/{c}"},
        {"POST", "/api/player/sync"},
    };
    // A pattern the router will not register aborts on the first input that gets this far, so the
    // target never runs with part of its table.
    for (const auto& [method, pattern] : kRoutes) {
      if (!out->Add(method, pattern, params)) signage::fuzz::fail("route refused", pattern);
    }
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "get"};
  signage::http::Request req;
  // The first byte modulo 5 picks the method: 7 gives index 2, POST. The rest is the request
  // target.
  req.method = kMethods[data[0] % 5];
  signage::Result<signage::http::Target> target =
      signage::http::parseTarget(signage::fuzz::asText(data + 1, size - 1));
  if (!target) return 0;
  req.path = target->path;
  req.raw_path = target->raw_path;
  req.query = target->query;
  // The reply is dropped; the checks are the one inside the handler and the absence of a crash.
  router().Serve(req);
  return 0;
}
