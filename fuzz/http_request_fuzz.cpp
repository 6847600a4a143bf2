// A whole HTTP request, as bytes off the wire, through the listener's parser
// and the central server's handler, without sockets. The server runs on a
// temporary data directory whose writes stay in memory, with an owner signed
// in: "$S" in the input becomes that session's cookie value and "$C" its CSRF
// token, so that inputs reach the owner's endpoints. Every reply must be a
// well-formed status with the security headers.
#include <stdlib.h>

#include <boost/json.hpp>

#include "fuzz/fuzz_util.h"
#include "signage/http/wire.h"
#include "signage/platform/files.h"
#include "signage/server/server.h"

namespace {

struct Fixture {
  std::unique_ptr<signage::Server> server;
  std::string session;
  std::string csrf;
};

signage::http::Response call(signage::Server& server, std::string bytes) {
  signage::Result<signage::http::Request> req =
      signage::http::parseRequest(bytes, signage::http::HttpOptions{}, "127.0.0.1");
  if (!req) signage::fuzz::fail("fixture request does not parse", bytes);
  return server.ServeHTTP(*req);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = {}) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1:9870\r\nOrigin: http://127.0.0.1:9870\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    char dir[] = "/tmp/directory-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) signage::fuzz::fail("mkdtemp");
    static signage::fuzz::MemoryWriter writer;
    signage::StoreOptions store;
    store.writer = &writer;
    signage::Result<std::unique_ptr<signage::Server>> s = signage::NewServer(
        dir, "http://127.0.0.1:9870", {.store = store, .password_hasher = {.iterations = 1}});
    if (!s) signage::fuzz::fail("server", s.error().message());
    out->server = std::move(*s);
    signage::Result<std::string> key =
        signage::readFile(std::filesystem::path(dir) / "setup-key.txt");
    if (!key) signage::fuzz::fail("setup key", key.error().message());
    signage::http::Response setup =
        call(*out->server, post("/api/setup", R"({"key":")" + *key +
                                                   R"(","username":"owner","password":"fuzzing passphrase"})"));
    if (setup.status != 200) signage::fuzz::fail("setup", setup.body);
    std::string_view cookie = setup.headers.Get("Set-Cookie");
    out->session = std::string(cookie.substr(cookie.find('=') + 1,
                                             cookie.find(';') - cookie.find('=') - 1));
    signage::http::Response session = call(
        *out->server, "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:9870\r\nCookie: directory_session=" +
                          out->session + "\r\n\r\n");
    out->csrf = std::string(boost::json::parse(session.body).at("csrf").as_string());
    std::filesystem::remove_all(dir);
    return out;
  }();
  return *f;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  std::string bytes(signage::fuzz::asText(data, size));
  replaceAll(bytes, "$S", f.session);
  replaceAll(bytes, "$C", f.csrf);
  signage::Result<signage::http::Request> req =
      signage::http::parseRequest(bytes, signage::http::HttpOptions{}, "127.0.0.1");
  if (!req) return 0;
  const signage::http::Response res = f.server->ServeHTTP(*req);
  if (res.status < 200 || res.status > 599) signage::fuzz::fail("status out of range");
  if (res.headers.Get("X-Content-Type-Options") != "nosniff") {
    signage::fuzz::fail("reply without security headers", std::to_string(res.status));
  }
  return 0;
}
