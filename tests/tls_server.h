// TlsServer: an HTTPS server on 127.0.0.1 and a port the system picks, whose
// certificate for one host name is issued at start by a throwaway test CA.
// Tests point a client at it with the CA file and a connect-to entry, so a
// fixed https host without a port reaches this server.
//
// Each connection gets one request and one reply, on a thread of its own.
// A reply may be held until Release (or the server's end), so that a test can
// stop a client while it waits.
//
// Header-only. Thread safety: the handler runs on connection threads, one
// call per request, possibly at once; what it shares with the test must be
// locked. The public members may be called from any thread.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace signage::test {

struct TlsRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TlsReply {
  int status = 200;
  std::string body;
  std::string location;                // sent as Location when not empty
  bool hold = false;                   // wait for Release before replying
  std::chrono::milliseconds delay{0};  // a slow service: wait this long first
};

namespace tls_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << "extension " << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by issuer_key; self-signed when
// issuer is null. A CA when host is empty, else a server certificate for host.
inline Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                     long serial, const std::string& host) {
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  if (host.empty()) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    addExtension(c, signer, NID_subject_alt_name, ("DNS:" + host).c_str());
    addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) ADD_FAILURE() << "cannot sign " << cn;
  return cert;
}

}  // namespace tls_detail

class TlsServer {
 public:
  using Handler = std::function<TlsReply(const TlsRequest&)>;

  explicit TlsServer(Handler handler, std::string host = "api.weather.gov")
      : handler_(std::move(handler)), host_(std::move(host)) {
    using namespace tls_detail;
    const Key ca_key(EVP_EC_gen("P-256"));
    const Key leaf_key(EVP_EC_gen("P-256"));
    const Cert ca = makeCert(ca_key.get(), "Directory Test CA", nullptr, ca_key.get(), 1, "");
    const Cert leaf = makeCert(leaf_key.get(), host_, ca.get(), ca_key.get(), 2, host_);
    ca_file_ = (tmp_.path() / "ca.pem").string();
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
      PEM_write_X509(f, ca.get());
      std::fclose(f);
    } else {
      ADD_FAILURE() << "cannot write " << ca_file_;
    }
    SSL_CTX* ctx = ssl_.native_handle();
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, leaf_key.get()) != 1) {
      ADD_FAILURE() << "cannot load the server certificate";
    }
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind({ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes the blocked accept and every connection's read or write.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    accept_thread_.join();
    for (std::thread& t : connections_) t.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // Sends a client's connections for host_:443 here.
  std::string connect_to() const { return host_ + ":443:127.0.0.1:" + std::to_string(port_); }

  // Every request read so far, in arrival order.
  std::vector<TlsRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const TlsRequest& r : requests()) out.push_back(r.target);
    return out;
  }

  // Blocks until a held reply waits (true), or for at most limit (false).
  bool AwaitHeld(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  // Lets every held reply, present and future, go.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void acceptLoop() {
    while (true) {
      Socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_.insert(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(Socket socket) {
    const int fd = socket.native_handle();
    namespace http = boost::beast::http;
    {
      boost::asio::ssl::stream<Socket&> stream(socket, ssl_);
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      if (!ec) http::read(stream, buffer, req, ec);
      if (!ec) {
        TlsRequest seen{
            std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& field : req) {
          std::string name(field.name_string());
          for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          seen.headers[name] = std::string(field.value());
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(seen);
        }
        const TlsReply reply = handler_(seen);
        if (wait(reply)) {
          http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
          res.set(http::field::content_type, "application/geo+json");
          if (!reply.location.empty()) res.set(http::field::location, reply.location);
          res.keep_alive(false);
          res.body() = reply.body;
          res.prepare_payload();
          http::write(stream, res, ec);
        }
      }
    }
    // Forgotten before the close, so that the destructor never shuts down a
    // descriptor number that has been handed out again.
    std::lock_guard lock(mu_);
    open_.erase(fd);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Waits as the reply asks; false when the server is ending instead.
  bool wait(const TlsReply& reply) {
    std::unique_lock lock(mu_);
    if (reply.delay.count() > 0) cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    if (reply.hold) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_ || stopping_; });
      --held_;
    }
    return !stopping_;
  }

  const Handler handler_;
  const std::string host_;
  TempDir tmp_;
  std::string ca_file_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Protected by mu_.
  bool stopping_ = false;
  bool released_ = false;
  int held_ = 0;
  std::set<int> open_;  // descriptors of connections still being served
  std::vector<std::thread> connections_;
  std::vector<TlsRequest> requests_;
};

}  // namespace signage::test
