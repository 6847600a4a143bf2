// ServerHarness: a Server on a temporary data directory with a fake clock,
// driven through ServeHTTP without sockets; and helpers to build requests and
// read replies. For handler tests of the central server.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/platform/files.h"
#include "signage/server/server.h"
#include "tests/test_util.h"

namespace signage {

// A quick, deliberately weak hash count for tests that sign in often.
inline constexpr int kTestIterations = 1000;
inline constexpr char kTestPassword[] = "correct horse battery";

class ServerHarness {
 public:
  // Opens a server on a fresh data directory (or `data` when given). The
  // store writes through `writer` when given (not owned; must outlive this).
  explicit ServerHarness(std::string public_url = "http://127.0.0.1:9870",
                         std::optional<std::filesystem::path> data = std::nullopt,
                         FileWriter* writer = nullptr)
      : data_(data.value_or(tmp_.path() / "data")) {
    StoreOptions store;
    if (writer != nullptr) store.writer = writer;
    Result<std::unique_ptr<Server>> s = NewServer(
        data_, public_url,
        {.clock = &clock,
         .monotonic_clock = &clock,
         .store = store,
         .password_iterations = kTestIterations});
    if (!s) ADD_FAILURE() << s.error().message();
    else server = std::move(*s);
  }

  // A request as a browser on the same origin would send it: JSON content
  // type for non-GET, the session cookie and CSRF token once signed in.
  http::Request Make(std::string method, std::string path, std::string body = "") const {
    http::Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = path;
    r.raw_path = path;
    r.host = "127.0.0.1:9870";
    r.body = std::move(body);
    r.remote_address = "192.0.2.10";
    r.remote_port = 40000;
    if (r.method != "GET") r.headers.Set("Content-Type", "application/json");
    if (!session_id.empty()) r.headers.Set("Cookie", "directory_session=" + session_id);
    if (!csrf.empty()) r.headers.Set("X-CSRF-Token", csrf);
    return r;
  }

  http::Response Do(const http::Request& r) const { return server->ServeHTTP(r); }
  http::Response Get(std::string path) const { return Do(Make("GET", std::move(path))); }
  http::Response Post(std::string path, std::string body) const {
    return Do(Make("POST", std::move(path), std::move(body)));
  }

  // Creates the owner through the setup endpoint and keeps the session.
  void SignIn() {
    const std::string key = setupKey();
    http::Response r = Post("/api/setup", R"({"key":")" + key +
                                              R"(","username":"owner","password":")" +
                                              kTestPassword + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    session_id = cookieValue(r);
    http::Response s = Get("/api/session");
    csrf = std::string(boost::json::parse(s.body).at("csrf").as_string());
  }

  // Signs in as the owner that SignIn made, e.g. after a restart on its data.
  void LogIn() {
    http::Response r = Post("/api/login", std::string(R"({"username":"owner","password":")") +
                                              kTestPassword + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    session_id = cookieValue(r);
    http::Response s = Get("/api/session");
    csrf = std::string(boost::json::parse(s.body).at("csrf").as_string());
  }

  std::string setupKey() const {
    Result<std::string> k = readFile(data_ / "setup-key.txt");
    return k ? *k : std::string();
  }

  // The value of the directory_session cookie that r sets.
  static std::string cookieValue(const http::Response& r) {
    std::string_view c = r.headers.Get("Set-Cookie");
    const std::size_t eq = c.find('='), semi = c.find(';');
    if (eq == std::string_view::npos) return "";
    return std::string(c.substr(eq + 1, semi - eq - 1));
  }

  static boost::json::value Json(const http::Response& r) { return boost::json::parse(r.body); }
  static std::string Error(const http::Response& r) {
    return std::string(boost::json::parse(r.body).at("error").as_string());
  }

  const std::filesystem::path& data() const { return data_; }

  FakeClock clock;
  std::unique_ptr<Server> server;
  std::string session_id;
  std::string csrf;

 private:
  TempDir tmp_;
  std::filesystem::path data_;
};

}  // namespace signage
