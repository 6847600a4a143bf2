// HttpsClient: the outgoing HTTP(S) seam. The player posts to the central
// server through it and the server's weather task fetches forecasts through
// it; tests substitute fakes (scripted replies) or point the real client at
// loopback servers.
//
// newHttpsClient makes the platform's real client: libcurl on Linux
// (curl_client.h), WinHTTP on Windows. Either gives one whole-exchange time
// limit, redirects never followed (the caller's policy decides), the stop
// token aborting a call in flight, certificates checked against the system's
// trusted roots, and the reply body read up to a cap.
//
// isRedirect is the one test of whether a reply sends the caller elsewhere.
//
// Thread safety: Send may be called from several threads at once; each call
// of the real clients uses handles of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "signage/base/result.h"

namespace signage {

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The limit for this exchange alone, in place of the client's own
  // (HttpsClientOptions::timeout); for callers that share one limit over
  // several requests.
  std::optional<std::chrono::milliseconds> timeout;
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

// True for a redirect that names where to go: status 301, 302, 303, 307 or
// 308 with a Location. Without a Location there is nowhere to go, and the
// reply is a final one like any other.
inline bool isRedirect(const HttpsReply& reply) {
  switch (reply.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !reply.location.empty();
    default:
      return false;
  }
}

// The platform's real client, using the system's trusted roots and name
// lookup. Never null.
std::unique_ptr<HttpsClient> newHttpsClient(HttpsClientOptions options = {});

}  // namespace signage
