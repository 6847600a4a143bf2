#include "signage/net/smtp_client.h"

// The Windows build carries no mail client: the screen PC runs the player,
// and alerts are the central server's job, which runs on Linux.

namespace signage {
namespace {

class NoMailClient final : public SmtpClient {
 public:
  Status Send(const SmtpServer&, const std::string&, const std::vector<std::string>&,
              std::string_view, std::stop_token) override {
    return Error::Unavailable(kMailNeedsLinux);
  }
};

}  // namespace

bool mailSupported() { return false; }

std::unique_ptr<SmtpClient> newSmtpClient(SmtpClientOptions) {
  return std::make_unique<NoMailClient>();
}

}  // namespace signage
