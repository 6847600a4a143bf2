// SmtpTestServer: a real SMTP server on loopback for the alert tests, Debian's
// aiosmtpd run by tests/support/smtp_server.py under /usr/bin/python3, with a
// certificate for one host name issued at start by a throwaway test CA, one
// user for AUTH, and a spool folder of the messages it accepted.
//
// Modes: "starttls" (STARTTLS offered and required before AUTH and mail),
// "tls" (implicit TLS, smtps) and "plain" (no TLS offered at all).
//
// Thread safety: one test thread uses it; the server runs in its own process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/process_runner.h"
#include "tests/test_util.h"

namespace signage::test {

class SmtpTestServer {
 public:
  SmtpTestServer(std::string mode, std::string user, std::string password,
                 std::string host = "mail.example.test");
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  // False (with a test failure) when the server did not start.
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // The test CA that issued the server's certificate (PEM).
  const std::string& ca_file() const { return ca_file_; }
  // libcurl resolve entry sending host_:port() to 127.0.0.1.
  std::string resolve() const { return host_ + ":" + std::to_string(port_) + ":127.0.0.1"; }

  // The messages accepted so far, in order, each with its X-Envelope-From
  // and X-Envelope-To lines first.
  std::vector<std::string> messages() const;
  // Waits until at least n messages have come, for at most limit; returns
  // them all.
  std::vector<std::string> AwaitMessages(std::size_t n,
                                         std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  const std::string host_;
  TempDir tmp_;
  std::string ca_file_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace signage::test
