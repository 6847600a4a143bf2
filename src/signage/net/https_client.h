// HttpsClient: the outgoing HTTP(S) seam. The player posts to the central
// server through it and the server's weather task fetches forecasts through
// it; tests substitute fakes or point the real client at loopback servers.
//
// CurlClient is the real one, on libcurl: one whole-exchange time limit,
// redirects never followed by libcurl (the caller's policy decides), the
// stop token aborting a call in flight, certificates checked against the
// system's trusted roots, and the reply body read up to a cap.
//
// Thread safety: Send may be called from several threads at once; each call
// uses its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "signage/result.h"

namespace signage {

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpsReply {
  int status = 0;
  std::string location;  // the Location header of a redirect, "" otherwise
  std::string body;      // at most the request's cap; see Send
  bool body_truncated = false;
};

struct HttpsClientOptions {
  // The whole exchange: connecting, TLS, sending and reading the body.
  std::chrono::milliseconds timeout{25000};
  // Test seams only; the shipped program leaves them empty and so uses the
  // system's trusted roots and the real name lookup.
  std::string ca_file;               // PEM bundle replacing the system roots
  std::vector<std::string> resolve;  // libcurl resolve entries "host:port:address"
  // libcurl connect-to entries "host:port:connect-host:connect-port", for a
  // fixed https host whose test server listens on another port.
  std::vector<std::string> connect_to;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Sends req and returns the reply with at most max_body bytes of its body
  // (body_truncated set when more came; the transfer then ends early, which
  // is no error). A redirect is returned as a reply like any other, with its
  // Location. Errors carry the transport's text: kUnavailable for no
  // connection, a TLS failure or the time limit; kCancelled when stop fired,
  // before or during the call; kInvalidArgument for a malformed URL.
  virtual Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body,
                                  std::stop_token stop) = 0;
};

#ifdef _WIN32
// The Windows client, on the system's WinHTTP: the same contract as
// CurlClient, with the proxy configured for WinHTTP. The test seams ca_file,
// resolve and connect_to are not supported: a client given any of them fails
// every Send with kInvalidArgument.
class WinHttpClient final : public HttpsClient {
 public:
  explicit WinHttpClient(HttpsClientOptions options = {});
  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body,
                          std::stop_token stop) override;

 private:
  const HttpsClientOptions options_;
};
// The platform's real client.
using SystemHttpsClient = WinHttpClient;
#else
class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(HttpsClientOptions options = {});
  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body,
                          std::stop_token stop) override;

 private:
  const HttpsClientOptions options_;
};
// The platform's real client.
using SystemHttpsClient = CurlClient;
#endif

}  // namespace signage
