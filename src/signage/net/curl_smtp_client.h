// CurlSmtpClient: the Linux build's SmtpClient, on libcurl, with the seams
// that let tests reach a loopback SMTP server under a fixed host name and a
// certificate of their own. Shipped code gets it through newSmtpClient
// (smtp_client.h) and never sets the seams; only the Linux build has this
// header's definitions.
//
// Thread safety: as SmtpClient; Send may run on several threads at once.
#pragma once

#include <string>
#include <vector>

#include "signage/net/smtp_client.h"

namespace signage {

// Test seams only: left empty, the client uses the system's trusted roots
// and the real name lookup.
struct SmtpTestOptions {
  std::string ca_file;               // PEM bundle replacing the system roots
  std::vector<std::string> resolve;  // libcurl resolve entries "host:port:address"
};

class CurlSmtpClient final : public SmtpClient {
 public:
  explicit CurlSmtpClient(SmtpClientOptions options = {}, SmtpTestOptions seams = {});
  Status Send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& to,
              std::string_view message, std::stop_token stop) override;

 private:
  const SmtpClientOptions options_;
  const SmtpTestOptions seams_;
};

}  // namespace signage
