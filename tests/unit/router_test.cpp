/*
 * Registers labelled handlers on a Router and checks which one answers, so that a test reads the
 * chosen route and its parameters straight from the response body. The handler given to the
 * constructor answers whatever no route matches. Requests are built by makeRequest, which fills in
 * the parsed target before Serve is called, because Serve takes a request already split into its
 * parts. Add returns a Status, and the later tests check which routes it turns away and with which
 * code.
 */
#include "signage/http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace signage::http {
namespace {

// A handler that answers with its own label and the path params it saw.
Handler labelled(std::string label) {
  // The label is captured by value, since the handler outlives this call. With parameters the body
  // reads, for instance, "save id=b-17".
  return [label](const Request& req) {
    Response r;
    r.body = label;
    for (const auto& [name, value] : req.path_params) r.body += " " + name + "=" + value;
    return r;
  };
}

// Sets both the decoded path and raw_path. Matching needs the raw form to keep "a%2Fb" as one
// segment, while the handler is given "a/b".
Request makeRequest(std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  Result<Target> t = parseTarget(req.target);
  if (t) {
    req.path = t->path;
    req.raw_path = t->raw_path;
    req.query = t->query;
  } else {
    // The listener refuses such targets; the router must cope all the same.
    req.path = req.raw_path = req.target;
  }
  return req;
}

// The wildcard "/api/items/{id}" is added before the literal "/api/items/new", so the table shows
// that the literal wins by its shape and not by being registered first. "/api/{kind}/new" also
// fits GET /api/items/new and loses to it, as its wildcard comes in an earlier segment.
Router serverLikeRouter() {
  Router router(labelled("static"));
  EXPECT_TRUE(router.Add("GET", "/healthz", labelled("health")));
  EXPECT_TRUE(router.Add("GET", "/", labelled("root")));
  EXPECT_TRUE(router.Add("POST", "/api/login", labelled("login")));
  EXPECT_TRUE(router.Add("POST", "/api/buildings/{id}/save", labelled("save")));
  EXPECT_TRUE(router.Add("POST", "/api/devices/{id}/revoke", labelled("revoke")));
  EXPECT_TRUE(router.Add("GET", "/api/items/{id}", labelled("item")));
  EXPECT_TRUE(router.Add("GET", "/api/items/new", labelled("new-item")));
  EXPECT_TRUE(router.Add("GET", "/api/{kind}/new", labelled("new-any")));
  EXPECT_TRUE(router.Add("GET", "/probe", labelled("probe-get")));
  EXPECT_TRUE(router.Add("HEAD", "/probe", labelled("probe-head")));
  return router;
}

TEST(RouterTest, MatchesMethodAndPattern) {
  const Router router = serverLikeRouter();
  struct Case {
    const char* method;
    const char* target;
    const char* want;  // label plus params
  };
  const Case kCases[] = {
      {"GET", "/healthz", "health"},
      {"HEAD", "/healthz", "health"},  // GET patterns answer HEAD
      {"GET", "/healthz?verbose=1", "health"},
      {"POST", "/healthz", "static"},  // a known path with another method: no 405
      {"get", "/healthz", "static"},   // methods are case-sensitive
      {"GET", "/healthz/", "static"},  // no prefix or trailing-slash matching
      {"GET", "/healthz/x", "static"},
      {"GET", "/HEALTHZ", "static"},
      {"GET", "/", "root"},
      {"GET", "/?x=1", "root"},
      {"GET", "/index.html", "static"},
      {"GET", "/api/setup", "static"},
      {"POST", "/api/login", "login"},
      {"GET", "/api/login", "static"},
      {"POST", "/api/buildings/b-17/save", "save id=b-17"},
      {"POST", "/api/buildings/b%2017/save", "save id=b 17"},
      {"POST", "/api/buildings/a%2Fb/save",
       "save id=a/b"},                                // an escaped slash stays in one segment
      {"POST", "/api/buildings//save", "static"},     // {id} needs a non-empty segment
      {"POST", "/api/buildings/a/b/save", "static"},  // ...and exactly one
      {"POST", "/api/buildings/b1/save/", "static"},
      {"GET", "/api/buildings/b1/save", "static"},
      {"POST", "/api/buildings/%zz/save", "static"},  // malformed escape: no route
      {"POST", "/api/devices/d1/revoke", "revoke id=d1"},
      {"GET", "/api/items/new", "new-item"},  // a literal beats a wildcard
      {"GET", "/api/items/old", "item id=old"},
      {"GET", "/api/things/new", "new-any kind=things"},
      {"GET", "http://example.test:9870/api/items/x?y", "item id=x"},  // absolute form
      {"GET", "/probe", "probe-get"},
      {"HEAD", "/probe", "probe-head"},  // an explicit HEAD route wins over GET
      {"DELETE", "/probe", "static"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target);
    EXPECT_EQ(router.Serve(makeRequest(c.method, c.target)).body, c.want);
  }
}

TEST(RouterTest, HandsTheRequestThroughWithParamsOnlyForWildcardRoutes) {
  Router router(labelled("static"));
  Request seen;
  // Keeps a copy of the whole request as the handler got it. seen is captured by reference, so
  // each Serve overwrites what the one before left.
  auto capture = [&seen](const Request& req) {
    seen = req;
    return Response{};
  };
  ASSERT_TRUE(router.Add("POST", "/api/buildings/{id}/publish", capture));
  ASSERT_TRUE(router.Add("POST", "/api/login", capture));

  Request req = makeRequest("POST", "/api/buildings/b1/publish?x=1");
  req.body = "{\"version\":3}";
  req.headers.Add("Content-Type", "application/json");
  req.remote_address = "127.0.0.1";
  // A leftover parameter on the incoming request, to prove that the router replaces the list and
  // does not add to it.
  req.path_params = {{"stale", "value"}};
  router.Serve(req);
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.headers.Get("content-type"), "application/json");
  EXPECT_EQ(seen.remote_address, "127.0.0.1");
  EXPECT_EQ(seen.PathParam("id"), "b1");
  EXPECT_EQ(seen.PathParam("stale"), "");  // only the matched route's params
  EXPECT_EQ(seen.PathParam("other"), "");

  // No wildcard in this route, so the list must come back empty and not still hold the id of the
  // request before.
  router.Serve(makeRequest("POST", "/api/login"));
  EXPECT_TRUE(seen.path_params.empty());
}

TEST(RouterTest, RefusesDuplicateRoutes) {
  Router router(labelled("static"));
  ASSERT_TRUE(router.Add("GET", "/healthz", labelled("a")));
  ASSERT_TRUE(router.Add("POST", "/api/buildings/{id}/save", labelled("a")));

  struct Case {
    const char* method;
    const char* pattern;
    bool ok;
  };
  // All rows go to the same router, so an accepted route stays for the rows after it. Parameter
  // names do not count in the comparison: {building} clashes with {id} because both take any one
  // segment there.
  const Case kCases[] = {
      {"GET", "/healthz", false},
      {"POST", "/api/buildings/{building}/save", false},  // same shape, other name
      {"POST", "/healthz", true},                         // other method
      {"HEAD", "/healthz", true},                         // an explicit HEAD route
      {"POST", "/api/buildings/new/save", true},          // literal beside a wildcard
      {"POST", "/api/buildings/{id}/save/", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.pattern);
    Status s = router.Add(c.method, c.pattern, labelled("b"));
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().code(), ErrorCode::kConflict);
      // The message quotes the pattern just offered, not the one already held: the second row
      // gives "duplicate route POST /api/buildings/{building}/save". The std::string at the front
      // is needed, as two character pointers cannot be joined with +.
      EXPECT_EQ(s.error().message(), std::string("duplicate route ") + c.method + " " + c.pattern);
    }
  }
  // The first registration stays in force.
  EXPECT_EQ(router.Serve(makeRequest("GET", "/healthz")).body, "a");
}

TEST(RouterTest, RefusesMalformedRoutes) {
  struct Case {
    const char* method;
    const char* pattern;
  };
  // A wildcard must fill its whole segment, have a plain name, and not repeat a name within the
  // pattern. A pattern must start with a slash, and a method must be in capitals without spaces.
  const Case kCases[] = {
      {"GET", ""},         {"GET", "healthz"},  {"GET", "/a/{"},     {"GET", "/a/{}"},
      {"GET", "/a/x{id}"}, {"GET", "/a/{id}x"}, {"GET", "/a/{i-d}"}, {"GET", "/{id}/{id}"},
      {"get", "/healthz"}, {"", "/healthz"},    {"G T", "/healthz"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.method << "\" \"" << c.pattern << "\"");
    // A new router for each row, so a refusal can only come from the form of the route and not
    // from a clash with an earlier row.
    Router router(labelled("static"));
    Status s = router.Add(c.method, c.pattern, labelled("x"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace signage::http
