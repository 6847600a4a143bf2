#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "signage/platform/crypto.h"

namespace signage {
namespace {

Error opensslError(std::string_view what) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  return Error::Internal(std::string(what) + ": " + text);
}

// SHA-256, looked up in the providers once: a lookup on every call takes a
// lock that every sync would wait on. Lives as long as the process.
const EVP_MD* sha256Digest() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

}  // namespace

Status randomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int count; fill larger spans in pieces.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return opensslError("random bytes");
    out = out.subspan(n);
  }
  return {};
}

Status sha256(std::string_view data, std::span<unsigned char, kSha256Size> out) {
  // One context per thread, made ready again by each init: a context per
  // call would cost an allocation on every sync.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kSha256Size) {
    return opensslError("sha-256");
  }
  return {};
}

Status pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                    std::span<unsigned char> out) {
  if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX || out.size() > INT_MAX) {
    return Error::Internal("pbkdf2: argument out of range");
  }
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return opensslError("pbkdf2");
  }
  return {};
}

}  // namespace signage
