/*
 * Runs a Python SMTP server as a child process and reads back the mail it stores. The constructor
 * issues a throwaway CA and a server certificate, writes them to a temporary directory, starts the
 * child with their paths and learns the port from its first output line. Messages arrive as files
 * in a spool directory, which is the only channel for them, so waiting for mail means polling that
 * directory.
 */
#include "tests/smtp_server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/tls_server.h"

#ifndef DIRECTORY_SOURCE_DIR
#error "smtp_server.cpp needs DIRECTORY_SOURCE_DIR, the source tree's path"
#endif

namespace signage::test {
namespace fs = std::filesystem;
namespace {

// Writes cert when it is given, else key, unencrypted. The file is closed even after a failed
// write, and a failed close counts too, because buffered data may reach the disk only then.
bool writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Each failure is recorded and ends the constructor early, so port_ is set only when the server
// has announced itself.
SmtpTestServer::SmtpTestServer(std::string mode, std::string user, std::string password,
                               std::string host)
    : host_(std::move(host)) {
  using namespace tls_detail;
  const Key ca_key(EVP_EC_gen("P-256"));
  const Key leaf_key(EVP_EC_gen("P-256"));
  // A null issuer makes this certificate self-signed and an empty host makes it a CA. The leaf
  // below is signed with the CA's key and names host_; its serial differs because one issuer must
  // not reuse a number.
  const Cert ca = makeCert(ca_key.get(), "Directory Test Mail CA", nullptr, ca_key.get(), 1, "");
  const Cert leaf = makeCert(leaf_key.get(), host_, ca.get(), ca_key.get(), 2, host_);
  ca_file_ = (tmp_.path() / "ca.pem").string();
  const fs::path cert = tmp_.path() / "cert.pem", key = tmp_.path() / "key.pem",
                 spool = tmp_.path() / "spool";
  fs::create_directory(spool);
  if (!writePem(ca_file_, ca.get(), nullptr) || !writePem(cert, leaf.get(), nullptr) ||
      !writePem(key, nullptr, leaf_key.get())) {
    ADD_FAILURE() << "cannot write the mail server's certificate";
    return;
  }
  RunOptions options;
  options.hold_input = true;  // the server ends when its input closes
  std::string error;
  child_ = ChildProcess::StartProgram(
      "/usr/bin/python3",
      {std::string(DIRECTORY_SOURCE_DIR) + "/tests/support/smtp_server.py", "--mode", mode,
       "--cert", cert.string(), "--key", key.string(), "--user", user, "--password", password,
       "--spool", spool.string()},
      options, &error);
  if (!child_) {
    ADD_FAILURE() << "cannot start the SMTP server: " << error;
    return;
  }
  // Waits for a whole line, not just some output, so that a port number is never read
  // half-written.
  const bool up = child_->pumpUntil([&] { return child_->out().find('\n') != std::string::npos; },
                                    ChildProcess::Clock::now() + std::chrono::seconds(20));
  if (!up || child_->out().rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the SMTP server did not start (is python3-aiosmtpd installed?): "
                  << child_->err();
    return;
  }
  // Skips the 5 characters of "port "; stoi stops at the line feed, so "port 45123\n" gives 45123.
  port_ = static_cast<uint16_t>(std::stoi(child_->out().substr(5)));
}

SmtpTestServer::~SmtpTestServer() {
  if (child_) child_->kill();
}

// A spool directory that cannot be opened gives an empty list. Directory order is unspecified,
// hence the sort, which compares paths as text: "10.eml" comes before "2.eml".
std::vector<std::string> SmtpTestServer::messages() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp_.path() / "spool", ec)) {
    if (e.path().extension() == ".eml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const fs::path& p : files) out.push_back(readAll(p));
  return out;
}

// Running out of time is not recorded as a failure: the result may hold fewer than n messages, or
// more, so callers must check its size. The limit is real time, not a test clock's.
std::vector<std::string> SmtpTestServer::AwaitMessages(std::size_t n, std::chrono::seconds limit) {
  // The messages come from another process: polled, with a bound.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> got = messages();
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = messages();
  }
  return got;
}

}  // namespace signage::test
