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
// Thread safety: none; use one client per thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signage/base/result.h"

namespace signage::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HeaderList headers;  // in the order received
  std::string body;
  bool keep_alive = true;  // false when the server closes the connection after it

  // The first value of the header name (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
  // Every value of the header name, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
  // The body as JSON; null when it is not one JSON text.
  boost::json::value json() const;
  // The `error` member of an error reply, or "" when there is none.
  std::string error() const;
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Opens the connection unless one is open.
  Status connect();
  void close();

  bool connected() const;
  // How many connections this client has opened so far.
  int connects() const { return connects_; }

  // The headers sent with every request, as set by setHeader.
  const HeaderList& defaultHeaders() const { return defaults_; }

  // Sends name: value with every later request; an empty value stops it.
  void setHeader(std::string name, std::string value);

  // Sends one request and reads its reply. Content-Length is set from the
  // body (left out for a bodiless GET or HEAD); Host is always set. On any
  // failure the connection is closed.
  Result<HttpReply> request(std::string_view method, std::string_view target, std::string body = "",
                            const HeaderList& headers = {});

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
  struct Connection;  // the Asio context, the stream and its read buffer

  const std::string host_;
  const uint16_t port_;
  const std::chrono::milliseconds timeout_;
  std::unique_ptr<Connection> connection_;
  HeaderList defaults_;
  int connects_ = 0;
};

// The value of the directory_session cookie that a sign-in reply sets, or "".
std::string sessionCookie(const HttpReply& reply);

// Makes client act as the owner's browser after a successful sign-in reply
// (setup or login): it sends the session cookie and, from GET /api/session,
// the CSRF token with every later request.
Status adoptSession(HttpClient& client, const HttpReply& sign_in);

// Signs in through POST /api/login and adopts the session.
Status logIn(HttpClient& client, std::string_view username, std::string_view password);

// Creates the owner through POST /api/setup with the setup key and adopts the
// session.
Status setUpOwner(HttpClient& client, std::string_view key, std::string_view username,
                  std::string_view password);

}  // namespace signage::test
