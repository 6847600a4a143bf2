#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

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

Result<bool> verifyEcdsaP256Sha256(std::span<const unsigned char, kP256PointSize> public_point,
                                   std::string_view message,
                                   std::span<const unsigned char, kP256SignatureSize> signature) {
  // The point wrapped as a SubjectPublicKeyInfo for P-256: a fixed prefix.
  static constexpr unsigned char kSpkiPrefix[] = {
      0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
      0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  unsigned char spki[sizeof kSpkiPrefix + kP256PointSize];
  std::copy(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), spki);
  std::copy(public_point.begin(), public_point.end(), spki + sizeof kSpkiPrefix);
  const unsigned char* in = spki;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &in, static_cast<long>(sizeof spki)), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Error::InvalidArgument("ecdsa: not a P-256 public key");
  }

  // OpenSSL takes the signature DER-encoded.
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!sig) return opensslError("ecdsa");
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return opensslError("ecdsa");
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return opensslError("ecdsa");
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return opensslError("ecdsa");
  }
  const int rc = EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  // 0 is a signature that does not verify; below that, one OpenSSL could not
  // even take (r or s out of range), which is no more valid.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace signage
