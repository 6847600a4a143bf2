// CurlClient: the Linux build's HttpsClient, on libcurl, with the seams that
// let tests reach loopback servers under fixed host names. Shipped code gets
// it through newHttpsClient (https_client.h) and never sets the seams; only
// the Linux build has this header's definitions.
//
// Thread safety: as HttpsClient; Send may run on several threads at once.
#pragma once

#include <string>
#include <vector>

#include "signage/net/https_client.h"

namespace signage {

// Test seams only: left empty, the client uses the system's trusted roots
// and the real name lookup.
struct CurlTestOptions {
  std::string ca_file;               // PEM bundle replacing the system roots
  std::vector<std::string> resolve;  // libcurl resolve entries "host:port:address"
  // libcurl connect-to entries "host:port:connect-host:connect-port", for a
  // fixed https host whose test server listens on another port.
  std::vector<std::string> connect_to;
};

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(HttpsClientOptions options = {}, CurlTestOptions seams = {});
  Result<HttpsReply> Send(const HttpsRequest& req, std::size_t max_body,
                          std::stop_token stop) override;

 private:
  const HttpsClientOptions options_;
  const CurlTestOptions seams_;
};

}  // namespace signage
