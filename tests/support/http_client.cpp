/*
 * A synchronous HTTP/1.1 client for tests that keeps one TCP connection and opens it on demand. A
 * request connects if needed, then writes and reads through asynchronous Beast operations that are
 * run to their end on the calling thread, so that the stream's timer can cut them off. A failed
 * write or read, or a reply that ends keep-alive, drops the connection, and the next request opens
 * a new one. The sign-in functions at the end store the session cookie and CSRF token as default
 * headers, which later requests then carry.
 */
#include "tests/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <utility>

namespace signage::test {

// Gives the first match, ignoring case; an absent header and an empty one both give "".
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpReply::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) out.push_back(v);
  }
  return out;
}

// A body that does not parse gives a null value, so callers test the kind instead of catching an
// exception.
boost::json::value HttpReply::json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

std::string HttpReply::error() const {
  const boost::json::value v = json();
  if (!v.is_object()) return {};
  const boost::json::value* e = v.as_object().if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->as_string()) : std::string();
}

struct HttpClient::Connection {
  // Starts one asynchronous operation with start(handler) and runs it to its
  // end on this thread, cut off by the time-out.
  template <class Start>
  boost::system::error_code run(std::chrono::milliseconds timeout, Start start) {
    boost::system::error_code result = boost::asio::error::would_block;
    // The limit covers only operations started after this call, so it has to come before start.
    stream->expires_after(timeout);
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    // A finished run leaves the context stopped; without the restart the next run would return at
    // once and its handler would not be called.
    ioc.restart();
    ioc.run();
    return result;
  }

  // Declared before stream so that it is destroyed after the socket that uses it.
  boost::asio::io_context ioc;
  std::optional<boost::beast::tcp_stream> stream;
  // Holds bytes read beyond the end of one reply, which belong to the next reply on the same
  // connection.
  boost::beast::flat_buffer buffer;
};

HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds timeout, std::string host)
    : host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      connection_(std::make_unique<Connection>()) {}

HttpClient::~HttpClient() = default;

Status HttpClient::connect() {
  Connection& c = *connection_;
  // An open stream counts as connected without a probe. If the server has closed it meanwhile, the
  // next write or read fails and drops it.
  if (c.stream) return {};
  boost::system::error_code ec;
  // Takes a numeric address only; a host name such as "localhost" is an InvalidArgument, as
  // nothing is looked up.
  const auto address = boost::asio::ip::make_address(host_, ec);
  if (ec) return Error::InvalidArgument("connect: " + ec.message());
  c.stream.emplace(c.ioc);
  ec = c.run(timeout_, [&](auto handler) {
    c.stream->async_connect(boost::asio::ip::tcp::endpoint(address, port_), handler);
  });
  if (ec) {
    c.stream.reset();
    return Error::Unavailable("connect: " + ec.message());
  }
  ++connects_;
  return {};
}

void HttpClient::close() {
  Connection& c = *connection_;
  if (!c.stream) return;
  boost::system::error_code ignored;
  c.stream->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  c.stream->socket().close(ignored);
  c.stream.reset();
  // Bytes left from the old connection would otherwise be parsed as the start of the next one's
  // reply.
  c.buffer.clear();
}

bool HttpClient::connected() const { return connection_->stream.has_value(); }

// Replaces the default header of that name, ignoring case, so a name is held once; an empty value
// just removes it.
void HttpClient::setHeader(std::string name, std::string value) {
  for (auto it = defaults_.begin(); it != defaults_.end(); ++it) {
    if (boost::beast::iequals(it->first, name)) {
      defaults_.erase(it);
      break;
    }
  }
  if (!value.empty()) defaults_.emplace_back(std::move(name), std::move(value));
}

Result<HttpReply> HttpClient::request(std::string_view method, std::string_view target,
                                      std::string body, const HeaderList& headers) {
  namespace http = boost::beast::http;
  if (Status s = connect(); !s) return s.error();
  Connection& c = *connection_;
  http::request<http::string_body> req;
  const http::verb verb = http::string_to_verb(method);
  // Beast's verb setter throws on unknown, so a method it has no verb for goes out as text.
  if (verb == http::verb::unknown)
    req.method_string(method);
  else
    req.method(verb);
  req.target(target);
  req.version(11);
  req.set(http::field::host, host_ + ":" + std::to_string(port_));
  // insert adds and does not replace: a name in both defaults_ and headers is sent twice, the
  // default first.
  for (const auto& [n, v] : defaults_) req.insert(n, v);
  for (const auto& [n, v] : headers) req.insert(n, v);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();

  boost::system::error_code ec =
      c.run(timeout_, [&](auto handler) { http::async_write(*c.stream, req, handler); });
  if (ec) {
    close();
    return Error::Internal("write: " + ec.message());
  }
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  // Raises Beast's default limit to 256 << 20 = 268435456 bytes; a longer body ends the read with
  // an error.
  parser.body_limit(std::uint64_t{256} << 20);
  // A reply to HEAD may announce a Content-Length but carries no body; without the skip the read
  // would wait for those bytes.
  if (verb == http::verb::head) parser.skip(true);
  ec = c.run(timeout_,
             [&](auto handler) { http::async_read(*c.stream, c.buffer, parser, handler); });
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

// The value of the directory_session cookie that a sign-in reply sets, or "".
std::string sessionCookie(const HttpReply& reply) {
  constexpr std::string_view kPrefix = "directory_session=";
  for (const std::string& c : reply.headerValues("Set-Cookie")) {
    if (c.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    // The value ends at the first ';' or at the end of the header: "directory_session=abc; Path=/"
    // has its ';' at 21 and a prefix of 18, which leaves the 3 characters "abc".
    const std::size_t end = c.find(';');
    return c.substr(kPrefix.size(),
                    end == std::string::npos ? std::string::npos : end - kPrefix.size());
  }
  return {};
}

// Makes client act as the owner's browser after a successful sign-in reply
// (setup or login): it sends the session cookie and, from GET /api/session,
// the CSRF token with every later request.
Status adoptSession(HttpClient& client, const HttpReply& sign_in) {
  const std::string id = sessionCookie(sign_in);
  if (sign_in.status != 200 || id.empty()) {
    return Error::Permission("sign-in failed: " + std::to_string(sign_in.status) + " " +
                             sign_in.body);
  }
  // Set before the next request, which needs the cookie to be answered for this session.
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
Status logIn(HttpClient& client, std::string_view username, std::string_view password) {
  Result<HttpReply> r = client.postJson(
      "/api/login", boost::json::value{{"username", username}, {"password", password}});
  if (!r) return r.error();
  return adoptSession(client, *r);
}

// Creates the owner through POST /api/setup with the setup key and adopts the
// session.
Status setUpOwner(HttpClient& client, std::string_view key, std::string_view username,
                  std::string_view password) {
  Result<HttpReply> r = client.postJson(
      "/api/setup",
      boost::json::value{{"key", key}, {"username", username}, {"password", password}});
  if (!r) return r.error();
  return adoptSession(client, *r);
}

}  // namespace signage::test
