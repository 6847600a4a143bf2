// HttpClient: a small blocking HTTP/1.1 client for tests that talk to a real
// server over loopback, on Boost.Beast. One object is one keep-alive
// connection: it connects on first use, reuses the connection while the
// server keeps it open, and reconnects on the next request after the server
// (or an error) has closed it. It never retries a request by itself, so a
// test always knows whether a request was sent once.
//
// Every call is bounded by the client's time-out: the socket operations run
// as Asio operations with a deadline on the calling thread, so a broken
// server fails the call instead of hanging the test. Failures are values
// (Result), with kUnavailable for a refused or failed connect and kInternal
// for a failure while writing or reading.
//
// Thread safety: none; use one client per thread. Header-only.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signage/result.h"

namespace signage::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;  // in the order received
  std::string body;
  bool keep_alive = true;  // false when the server closes the connection after it

  // The first value of the header name (any letter case), or "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return v;
    }
    return {};
  }
  // Every value of the header name, in order.
  std::vector<std::string> headerValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) out.push_back(v);
    }
    return out;
  }
  // The body as JSON; null when it is not one JSON text.
  boost::json::value json() const {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
  // The `error` member of an error reply, or "" when there is none.
  std::string error() const {
    const boost::json::value v = json();
    if (!v.is_object()) return {};
    const boost::json::value* e = v.as_object().if_contains("error");
    return e != nullptr && e->is_string() ? std::string(e->as_string()) : std::string();
  }
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::string host = "127.0.0.1")
      : host_(std::move(host)), port_(port), timeout_(timeout) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Opens the connection unless one is open.
  Status connect() {
    if (stream_) return {};
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host_, ec);
    if (ec) return Error::InvalidArgument("connect: " + ec.message());
    stream_.emplace(ioc_);
    ec = run([&](auto handler) {
      stream_->async_connect(boost::asio::ip::tcp::endpoint(address, port_), handler);
    });
    if (ec) {
      stream_.reset();
      return Error::Unavailable("connect: " + ec.message());
    }
    ++connects_;
    return {};
  }

  void close() {
    if (!stream_) return;
    boost::system::error_code ignored;
    stream_->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
    stream_.reset();
    buffer_.clear();
  }

  bool connected() const { return stream_.has_value(); }
  // How many connections this client has opened so far.
  int connects() const { return connects_; }

  // The headers sent with every request, as set by setHeader.
  const HeaderList& defaultHeaders() const { return defaults_; }

  // Sends name: value with every later request; an empty value stops it.
  void setHeader(std::string name, std::string value) {
    for (auto it = defaults_.begin(); it != defaults_.end(); ++it) {
      if (boost::beast::iequals(it->first, name)) {
        defaults_.erase(it);
        break;
      }
    }
    if (!value.empty()) defaults_.emplace_back(std::move(name), std::move(value));
  }

  // Sends one request and reads its reply. Content-Length is set from the
  // body (left out for a bodiless GET or HEAD); Host is always set. On any
  // failure the connection is closed.
  Result<HttpReply> request(std::string_view method, std::string_view target, std::string body = "",
                            const HeaderList& headers = {}) {
    namespace http = boost::beast::http;
    if (Status s = connect(); !s) return s.error();
    http::request<http::string_body> req;
    const http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown)
      req.method_string(method);
    else
      req.method(verb);
    req.target(target);
    req.version(11);
    req.set(http::field::host, host_ + ":" + std::to_string(port_));
    for (const auto& [n, v] : defaults_) req.insert(n, v);
    for (const auto& [n, v] : headers) req.insert(n, v);
    req.body() = std::move(body);
    req.prepare_payload();

    boost::system::error_code ec =
        run([&](auto handler) { http::async_write(*stream_, req, handler); });
    if (ec) {
      close();
      return Error::Internal("write: " + ec.message());
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(std::uint64_t{256} << 20);
    if (verb == http::verb::head) parser.skip(true);
    ec = run([&](auto handler) { http::async_read(*stream_, buffer_, parser, handler); });
    if (ec) {
      close();
      return Error::Internal("read: " + ec.message());
    }
    http::response<http::string_body> res = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.keep_alive = res.keep_alive();
    reply.body = std::move(res.body());
    if (!reply.keep_alive) close();
    return reply;
  }

  Result<HttpReply> get(std::string_view target, const HeaderList& headers = {}) {
    return request("GET", target, "", headers);
  }

  // POSTs body with Content-Type application/json.
  Result<HttpReply> postJson(std::string_view target, std::string body, HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, std::move(body), headers);
  }
  Result<HttpReply> postJson(std::string_view target, const boost::json::value& body,
                             HeaderList headers = {}) {
    return postJson(target, boost::json::serialize(body), std::move(headers));
  }

 private:
  // Starts one asynchronous operation with start(handler) and runs it to its
  // end on this thread, cut off by the time-out.
  template <class Start>
  boost::system::error_code run(Start start) {
    boost::system::error_code result = boost::asio::error::would_block;
    stream_->expires_after(timeout_);
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  const std::string host_;
  const uint16_t port_;
  const std::chrono::milliseconds timeout_;
  boost::asio::io_context ioc_;
  std::optional<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  HeaderList defaults_;
  int connects_ = 0;
};

// The value of the directory_session cookie that a sign-in reply sets, or "".
inline std::string sessionCookie(const HttpReply& reply) {
  constexpr std::string_view kPrefix = "directory_session=";
  for (const std::string& c : reply.headerValues("Set-Cookie")) {
    if (c.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    const std::size_t end = c.find(';');
    return c.substr(kPrefix.size(),
                    end == std::string::npos ? std::string::npos : end - kPrefix.size());
  }
  return {};
}

// Makes client act as the owner's browser after a successful sign-in reply
// (setup or login): it sends the session cookie and, from GET /api/session,
// the CSRF token with every later request.
inline Status adoptSession(HttpClient& client, const HttpReply& sign_in) {
  const std::string id = sessionCookie(sign_in);
  if (sign_in.status != 200 || id.empty()) {
    return Error::Permission("sign-in failed: " + std::to_string(sign_in.status) + " " +
                             sign_in.body);
  }
  client.setHeader("Cookie", "directory_session=" + id);
  Result<HttpReply> s = client.get("/api/session");
  if (!s) return s.error();
  const boost::json::value v = s->json();
  const boost::json::value* csrf = v.is_object() ? v.as_object().if_contains("csrf") : nullptr;
  if (csrf == nullptr || !csrf->is_string()) {
    return Error::Permission("no CSRF token in the session reply: " + s->body);
  }
  client.setHeader("X-CSRF-Token", std::string(csrf->as_string()));
  return {};
}

// Signs in through POST /api/login and adopts the session.
inline Status logIn(HttpClient& client, std::string_view username, std::string_view password) {
  Result<HttpReply> r = client.postJson(
      "/api/login", boost::json::value{{"username", username}, {"password", password}});
  if (!r) return r.error();
  return adoptSession(client, *r);
}

// Creates the owner through POST /api/setup with the setup key and adopts the
// session.
inline Status setUpOwner(HttpClient& client, std::string_view key, std::string_view username,
                         std::string_view password) {
  Result<HttpReply> r = client.postJson(
      "/api/setup",
      boost::json::value{{"key", key}, {"username", username}, {"password", password}});
  if (!r) return r.error();
  return adoptSession(client, *r);
}

}  // namespace signage::test
