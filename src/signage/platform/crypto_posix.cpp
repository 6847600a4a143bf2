/*
 * Fills buffers with random bytes, hashes, derives keys and checks signatures through OpenSSL,
 * reporting failures as Error values. There are two ways into a signature check: verifySignature
 * takes raw key bytes and a signature in the form OpenSSL reads, while verifyEcdsaP256Sha256 takes
 * a raw P-256 signature, re-encodes it and hands it to verifySignature. Both build P-256 keys with
 * p256Key. OpenSSL's error queue is shared by all calls on a thread, so the verification code
 * clears what a refused key or signature leaves there.
 */
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "signage/platform/crypto.h"

namespace signage {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue, so an entry left by an earlier call
// would be reported in place of the real cause. An empty queue gives "<what>: unknown error".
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
    // A failure in a later piece leaves the earlier ones filled. A span of 3,000,000,000 bytes
    // takes two rounds: 2,147,483,647 bytes, then 852,516,353.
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
  // The init starts the context afresh, so a call that failed halfway leaves nothing behind for
  // the next one on this thread.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kSha256Size) {
    return opensslError("sha-256");
  }
  return {};
}

Status pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                    std::span<unsigned char> out) {
  // The sizes and the count are cast to int below, where a value above INT_MAX would not fit.
  // PBKDF2 needs at least one iteration, so zero is refused.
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

Status hmacSha1(std::string_view key, std::string_view data,
                std::span<unsigned char, kSha1Size> out) {
  // HMAC takes the key length as an int but the data length as a size_t, so only the key needs a
  // limit.
  if (key.size() > INT_MAX) return Error::Internal("hmac-sha-1: key too long");
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != kSha1Size) {
    return opensslError("hmac-sha-1");
  }
  return {};
}

bool signaturesSupported() { return true; }

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The P-256 public key at the uncompressed point, or null when it is none.
PkeyPtr p256Key(std::string_view point) {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  // An uncompressed point is the byte 0x04, then X and Y of 32 bytes each: 1 + 32 + 32 = 65. The
  // 33-byte compressed form is refused here.
  if (point.size() != 65 || point[0] != 0x04) return none;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  // The parameters point at this array and at the string below without copying them, so both must
  // live until the fromdata call is done. The size 0 given for the group name means it is measured
  // up to its NUL.
  char group[] = "P-256";
  std::string bytes(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return none;
  }
  return PkeyPtr(key, EVP_PKEY_free);
}

}  // namespace

// False covers a key of the wrong form or length as well as a signature that does not match; an
// Error means the check could not be set up. For kEs256 the signature must be DER; any other
// algorithm value is handled as Ed25519 with a 32-byte raw key.
Result<bool> verifySignature(SignatureAlgorithm alg, std::string_view public_key,
                             std::string_view data, std::string_view signature) {
  PkeyPtr key(nullptr, EVP_PKEY_free);
  if (alg == SignatureAlgorithm::kEs256) {
    key = p256Key(public_key);
  } else if (public_key.size() == 32) {
    key.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
        public_key.size()));
  }
  if (!key) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return opensslError("verify signature");
  // Ed25519 hashes inside the algorithm and takes no digest of its own.
  const EVP_MD* md = alg == SignatureAlgorithm::kEs256 ? EVP_sha256() : nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
    return opensslError("verify signature");
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  // The result is 1 for a match, 0 for a mismatch, and can be negative for a malformed signature;
  // comparing with 1 keeps a negative value from counting as true.
  return ok == 1;
}

Result<bool> verifyEcdsaP256Sha256(std::span<const unsigned char, kP256PointSize> public_point,
                                   std::string_view message,
                                   std::span<const unsigned char, kP256SignatureSize> signature) {
  const std::string_view point(reinterpret_cast<const char*>(public_point.data()),
                               public_point.size());
  // verifySignature answers false for a bad key, so the key is built here once just to report that
  // case as an error of its own.
  if (!p256Key(point)) return Error::InvalidArgument("ecdsa: not a P-256 public key");

  // OpenSSL takes the signature DER-encoded.
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!sig) return opensslError("ecdsa");
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success sig takes ownership of r and s and frees them. Until then they are ours, and
  // BN_free accepts a null when only one was made.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return opensslError("ecdsa");
  }
  unsigned char* der = nullptr;
  // With der null, the call allocates the buffer, which is ours to free. The length varies: a
  // 32-byte r or s with its top bit set becomes 33 bytes, so that it does not read as negative.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return opensslError("ecdsa");
  const std::string der_text(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  return verifySignature(SignatureAlgorithm::kEs256, point, message, der_text);
}

}  // namespace signage
