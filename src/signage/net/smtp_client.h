// SmtpClient: the outgoing mail seam. The server's alerts send their e-mail
// through it; tests point the real client at a loopback SMTP server.
//
// newSmtpClient makes the platform's client: libcurl on Linux
// (curl_smtp_client.h), and on Windows, whose build has no libcurl, one that
// refuses every message with kMailNeedsLinux. Either way TLS is required:
// implicit TLS (smtps) or STARTTLS, which the Linux client insists on and
// refuses to send without. The server's certificate is checked against the
// system's trusted roots, except for a server on loopback (localhost,
// 127.0.0.1, ::1), where the connection never leaves the machine and a
// local relay's self-signed certificate is accepted.
//
// Thread safety: Send may be called from several threads at once; each call
// of the real client uses handles of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/result.h"

namespace signage {

inline constexpr char kMailNeedsLinux[] = "E-mail alerts need the Linux server.";

struct SmtpServer {
  std::string host;  // a name or an address; an IPv6 address without brackets
  int port = 587;
  bool implicit_tls = false;  // smtps: TLS from the first byte; else STARTTLS
  std::string username;       // "" sends without signing in
  std::string password;
};

struct SmtpClientOptions {
  // The whole exchange: connecting, TLS, signing in and sending.
  std::chrono::milliseconds timeout{20000};
};

class SmtpClient {
 public:
  virtual ~SmtpClient() = default;
  // Sends message (composed, CRLF line ends) from `from` to every address of
  // `to`. Errors: kCancelled when stop fired; kUnavailable with the
  // transport's text, followed by the server's last reply when it refused
  // something ("Login denied. The mail server answered: 535 5.7.8 ..."), for
  // every failure to connect, secure, sign in or deliver; on Windows, always
  // kUnavailable with kMailNeedsLinux. The password never appears in an
  // error or in the log.
  virtual Status Send(const SmtpServer& server, const std::string& from,
                      const std::vector<std::string>& to, std::string_view message,
                      std::stop_token stop) = 0;
};

// True where newSmtpClient can send (the Linux build).
bool mailSupported();

// The platform's client. Never null.
std::unique_ptr<SmtpClient> newSmtpClient(SmtpClientOptions options = {});

}  // namespace signage
