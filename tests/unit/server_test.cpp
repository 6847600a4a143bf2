// The server's front: the public-URL check, the setup key file, the security
// headers, the Origin and Content-Type checks, decode's body rules, the
// router's fall-through to the static pages, and the health check.
#include "signage/server/server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "signage/base/log.h"
#include "signage/http/json_reply.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

TEST(ServerTest, PublicUrlMustBeHttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;  // nullopt: refused
  };
  const Case kCases[] = {
      {"http://localhost:9870/", "http://localhost:9870"},
      {"http://127.0.0.1:9870", "http://127.0.0.1:9870"},
      {"http://[::1]:9870", "http://[::1]:9870"},
      {"HTTP://127.0.0.1", "HTTP://127.0.0.1"},
      {"https://Directory.Example.com//", "https://Directory.Example.com"},
      {"https://example.com/lobby/", "https://example.com/lobby"},
      {"http://192.168.1.20:9870", std::nullopt},
      {"http://LOCALHOST:9870", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"localhost:9870", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    TempDir tmp;
    Result<std::unique_ptr<Server>> s = NewServer(tmp.path(), c.url);
    ASSERT_EQ(s.has_value(), c.origin.has_value());
    if (c.origin) {
      EXPECT_EQ((*s)->origin(), *c.origin);
      EXPECT_EQ((*s)->String(), "Directory 0.1.0 at " + *c.origin);
    } else {
      EXPECT_EQ(s.error().message(), "public URL must use HTTPS (HTTP allowed only on loopback)");
      EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state.json"));
    }
  }
}

TEST(ServerTest, SetupKeyFileIsMadeReadOrLeftAlone) {
  std::string logged;
  Logger& logger = ProcessLogger();
  logger.SetSink([&](std::string_view line) { logged += line; });

  {  // No owner, no file: a fresh key is written and its path logged.
    ServerHarness h;
    const std::string key = h.setupKey();
    EXPECT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(logged.find("First administrator setup required; key file: " +
                          (h.data() / "setup-key.txt").string()),
              std::string::npos);
  }
  {  // An operator's own key, with white space around it.
    TempDir tmp;
    std::filesystem::create_directories(tmp.path());
    std::ofstream(tmp.path() / "setup-key.txt") << "  my-own-setup-key\n";
    ServerHarness h("http://127.0.0.1:9870", tmp.path());
    EXPECT_EQ(h.Post("/api/setup", R"({"key":"my-own-setup-key","username":"owner",)"
                                   R"("password":"a long enough password"})")
                  .status,
              200);
  }
  {  // With an owner the file is neither read nor made, and setup is closed.
    TempDir tmp;
    {
      ServerHarness h("http://127.0.0.1:9870", tmp.path());
      h.SignIn();
    }
    logged.clear();
    ServerHarness h("http://127.0.0.1:9870", tmp.path());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "setup-key.txt"));
    EXPECT_EQ(logged.find("First administrator"), std::string::npos);
    http::Response r = h.Post("/api/setup", R"({"key":"","username":"owner2",)"
                                            R"("password":"a long enough password"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(ServerHarness::Error(r), "Invalid setup key.");
  }
  logger.SetSink(&std::cerr);
}

TEST(ServerTest, EveryReplyCarriesTheSecurityHeaders) {
  ServerHarness h;
  for (const std::string path : {"/healthz", "/", "/no/such/page", "/api/state", "/display.html"}) {
    SCOPED_TRACE(path);
    http::Response r = h.Get(path);
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' data:; connect-src 'self'; frame-ancestors 'self'; base-uri 'none'; "
              "form-action 'self'");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }
}

TEST(ServerTest, FrontChecksOriginThenContentTypeOnApiWrites) {
  ServerHarness h;
  struct Case {
    std::string method, path;
    std::optional<std::string> origin, type;
    int want_status;
    std::string want_error;  // "" when the reply is not a JSON error
  };
  const std::string login = "/api/login";
  const Case kCases[] = {
      {"POST", login, "http://localhost:9870", "application/json", 403,
       "This request came from a different website."},
      {"POST", login, "http://127.0.0.1:9870/", "application/json", 403,
       "This request came from a different website."},
      {"POST", login, "http://evil.example", std::nullopt, 403,
       "This request came from a different website."},
      {"POST", login, std::nullopt, "text/plain", 415, "Use JSON for this request."},
      {"POST", login, std::nullopt, std::nullopt, 415, "Use JSON for this request."},
      {"POST", login, std::nullopt, "Application/JSON", 415, "Use JSON for this request."},
      {"POST", login, std::nullopt, "application/jso", 415, "Use JSON for this request."},
      {"HEAD", "/api/session", std::nullopt, std::nullopt, 415, "Use JSON for this request."},
      // Past the front: the login handler's own refusal.
      {"POST", login, std::nullopt, "application/json; charset=utf-8", 401,
       "Username or password is incorrect."},
      {"POST", login, "http://127.0.0.1:9870", "application/json", 401,
       "Username or password is incorrect."},
      {"POST", login, "", "application/json", 401, "Username or password is incorrect."},
      {"GET", "/api/state", "http://evil.example", std::nullopt, 401, "Please sign in."},
      // Unrouted: the static 404, after the front for writes.
      {"POST", "/healthz", std::nullopt, std::nullopt, 404, ""},
      {"GET", "/api/setup", std::nullopt, std::nullopt, 404, ""},
      {"GET", "/api/nothing", std::nullopt, std::nullopt, 404, ""},
      {"PUT", "/api/login", std::nullopt, "application/json", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path + " origin=" + c.origin.value_or("-") +
                 " type=" + c.type.value_or("-"));
    http::Request r = h.Make(c.method, c.path, R"({"username":"x","password":"y"})");
    r.headers.Remove("Content-Type");
    if (c.origin) r.headers.Set("Origin", *c.origin);
    if (c.type) r.headers.Set("Content-Type", *c.type);
    http::Response res = h.Do(r);
    EXPECT_EQ(res.status, c.want_status);
    if (c.want_error.empty()) {
      EXPECT_EQ(res.body, "404 page not found");
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(res.body, R"({"error":")" + c.want_error + "\"}\n");
    }
  }
}

TEST(ServerTest, DecodeReadsOneValueWithinTheCap) {
  ServerHarness h;
  const std::string valid = R"({"username":"x","password":"y"})";
  struct Case {
    std::string name, body;
    int want_status;
    std::string want_error;
  };
  const Case kCases[] = {
      {"valid", valid, 401, "Username or password is incorrect."},
      {"valid, other case", R"({"USERNAME":"x","Password":"y"})", 401,
       "Username or password is incorrect."},
      {"null", "null", 401, "Username or password is incorrect."},
      {"second value", valid + "{}", 400, "Invalid request body."},
      {"stray text", valid + " x", 400, "Invalid request body."},
      {"extra member", R"({"username":"x","password":"y","remember":true})", 400,
       "Invalid or oversized request."},
      {"wrong type", R"({"username":1,"password":"y"})", 400, "Invalid or oversized request."},
      {"malformed", R"({"username":"x",)", 400, "Invalid or oversized request."},
      {"empty", "", 400, "Invalid or oversized request."},
      {"blank", "  \n", 400, "Invalid or oversized request."},
      {"padded to the cap", valid + std::string(http::kMaxBodyBytes - valid.size(), ' '), 401,
       "Username or password is incorrect."},
      {"padded past the cap", valid + std::string(http::kMaxBodyBytes + 1 - valid.size(), ' '),
       400, "Invalid request body."},
      {"value past the cap",
       R"({"username":")" + std::string(http::kMaxBodyBytes, 'u') + R"(","password":"y"})", 400,
       "Invalid or oversized request."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Response r = h.Post("/api/login", c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(ServerHarness::Error(r), c.want_error);
  }
}

TEST(ServerTest, HealthAndPages) {
  ServerHarness h;
  http::Response r = h.Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");

  r = h.Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  r = h.Get("/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "./");
}

}  // namespace
}  // namespace signage
