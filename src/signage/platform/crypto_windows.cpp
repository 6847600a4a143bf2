/*
 * Produces random bytes, hashes, derives keys and checks ECDSA P-256 signatures through the
 * Windows CNG functions. Except for random bytes, the work needs a provider handle, which is
 * opened on first use and kept in a function-local static with its status. A call fetches its
 * provider, reports a failed opening, checks that lengths fit a ULONG and then runs the CNG
 * function. The ECDSA check takes more steps: it imports the key, hashes the message with sha256
 * and verifies the digest.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "signage/platform/crypto.h"

namespace signage {
namespace {

// NTSTATUS is signed and failures are negative; the cast prints the usual hex form, such as
// 0xc000a000. That is 10 characters and a NUL, so the 16 bytes suffice.
Error ntError(std::string_view what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error::Internal(std::string(what) + ": status " + code);
}

// The SHA-256 provider, with and without HMAC, opened once per process and
// never closed: the handles may be shared between threads.
BCRYPT_ALG_HANDLE openSha256(bool hmac, NTSTATUS& status) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  status = ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                         hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
  // Any status of zero or above is a success. The status also goes back through the reference, so
  // the caller can report why the handle is null.
  return status >= 0 ? alg : nullptr;
}

// An opened algorithm handle, or a null one with the status that explains it. Callers test alg and
// then report status, so the two must be set together.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
};

// The static is initialised once, even when several threads arrive together. A failed opening is
// kept too: later calls get the same status and do not try again.
const Provider& sha256Provider() {
  static const Provider p = [] {
    Provider q;
    q.alg = openSha256(false, q.status);
    return q;
  }();
  return p;
}

// HMAC mode is chosen when a provider is opened, hence the flag here and a handle separate from
// the plain hash one.
const Provider& hmacSha1Provider() {
  static const Provider p = [] {
    Provider q;
    q.status = ::BCryptOpenAlgorithmProvider(&q.alg, BCRYPT_SHA1_ALGORITHM, nullptr,
                                             BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (q.status < 0) q.alg = nullptr;
    return q;
  }();
  return p;
}

// Serves pbkdf2Sha256, whose CNG call needs a provider opened for HMAC rather than the one sha256
// uses.
const Provider& hmacSha256Provider() {
  static const Provider p = [] {
    Provider q;
    q.alg = openSha256(true, q.status);
    return q;
  }();
  return p;
}

}  // namespace

Status randomBytes(std::span<unsigned char> out) {
  // The system-preferred generator; ULONG counts, so large spans go in pieces.
  while (!out.empty()) {
    // A span of 5,000,000,000 bytes takes two rounds: 4,294,967,295 bytes, then 705,032,705.
    const std::size_t n = std::min<std::size_t>(out.size(), ULONG_MAX);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return ntError("random bytes", status);
    out = out.subspan(n);
  }
  return {};
}

Status sha256(std::string_view data, std::span<unsigned char, kSha256Size> out) {
  const Provider& p = sha256Provider();
  if (p.alg == nullptr) return ntError("sha-256", p.status);
  // ULONG has 32 bits, so without this test a length of 4,294,967,296 would be cast to 0 and the
  // hash of empty input returned as a success.
  if (data.size() > ULONG_MAX) return Error::Internal("sha-256: input too large");
  // BCryptHash does not write through its input pointer.
  const NTSTATUS status =
      ::BCryptHash(p.alg, nullptr, 0,
                   reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                   static_cast<ULONG>(data.size()), out.data(), static_cast<ULONG>(out.size()));
  if (status < 0) return ntError("sha-256", status);
  return {};
}

Status pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations,
                    std::span<unsigned char> out) {
  const Provider& p = hmacSha256Provider();
  if (p.alg == nullptr) return ntError("pbkdf2", p.status);
  // The count is a uint32_t and the call takes a 64-bit one, so it needs no upper limit; zero is
  // the one value to refuse.
  if (iterations == 0 || password.size() > ULONG_MAX || salt.size() > ULONG_MAX ||
      out.size() > ULONG_MAX) {
    return Error::Internal("pbkdf2: argument out of range");
  }
  const NTSTATUS status = ::BCryptDeriveKeyPBKDF2(
      p.alg, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
      static_cast<ULONG>(password.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
      static_cast<ULONG>(salt.size()), iterations, out.data(), static_cast<ULONG>(out.size()), 0);
  if (status < 0) return ntError("pbkdf2", status);
  return {};
}

// False means the signature was refused, while a bad key is an error. The key handle has no owner
// object, so each return after the import has to destroy it first.
Result<bool> verifyEcdsaP256Sha256(std::span<const unsigned char, kP256PointSize> public_point,
                                   std::string_view message,
                                   std::span<const unsigned char, kP256SignatureSize> signature) {
  static const Provider ecdsa = [] {
    Provider q;
    q.status = ::BCryptOpenAlgorithmProvider(&q.alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (q.status < 0) q.alg = nullptr;
    return q;
  }();
  if (ecdsa.alg == nullptr) return ntError("ecdsa", ecdsa.status);
  // 0x04 marks an uncompressed point. The span's type fixes the length, so this byte is all that
  // is left to check before the copy.
  if (public_point[0] != 0x04) return Error::InvalidArgument("ecdsa: not a P-256 public key");

  // BCrypt takes the point as a blob header then X and Y.
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  // Skips the 0x04 prefix. After the 8-byte header, X fills bytes 8 to 39 of the blob and Y bytes
  // 40 to 71, 72 bytes in all.
  std::memcpy(blob + sizeof header, public_point.data() + 1, 64);
  BCRYPT_KEY_HANDLE key = nullptr;
  // The flags of 0 leave key validation on, so a point that is not on the curve is refused here.
  NTSTATUS status = ::BCryptImportKeyPair(ecdsa.alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob,
                                          static_cast<ULONG>(sizeof blob), 0);
  if (status < 0) return Error::InvalidArgument("ecdsa: not a P-256 public key");

  unsigned char digest[kSha256Size];
  // CNG verifies a digest, not a message, so the message is hashed first.
  if (Status hashed = sha256(message, digest); !hashed) {
    ::BCryptDestroyKey(key);
    return hashed.error();
  }
  // The signature goes in as it came, r then s in 32 bytes each; CNG reads that raw form, so no
  // DER step is needed.
  status = ::BCryptVerifySignature(key, nullptr, digest, static_cast<ULONG>(sizeof digest),
                                   const_cast<PUCHAR>(signature.data()),
                                   static_cast<ULONG>(signature.size()), 0);
  ::BCryptDestroyKey(key);
  // STATUS_INVALID_SIGNATURE, and any other refusal of these bytes, is a
  // signature that does not verify.
  return status >= 0;
}

Status hmacSha1(std::string_view key, std::string_view data,
                std::span<unsigned char, kSha1Size> out) {
  const Provider& p = hmacSha1Provider();
  if (p.alg == nullptr) return ntError("hmac-sha-1", p.status);
  // The casts below would silently cut a longer length, and the result would cover only part of
  // the input.
  if (key.size() > ULONG_MAX || data.size() > ULONG_MAX) {
    return Error::Internal("hmac-sha-1: input too large");
  }
  // BCryptHash writes through neither input pointer.
  const NTSTATUS status = ::BCryptHash(
      p.alg, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
      static_cast<ULONG>(key.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
      static_cast<ULONG>(data.size()), out.data(), static_cast<ULONG>(out.size()));
  if (status < 0) return ntError("hmac-sha-1", status);
  return {};
}

// The system's primitives lack Ed25519, and the passkey's CBOR forms have no
// reader in this build: the Windows server offers no passkeys at all.
bool signaturesSupported() { return false; }

// Returns an error rather than false, since false would say that the signature had been checked
// and did not match. signaturesSupported lets callers find out beforehand.
Result<bool> verifySignature(SignatureAlgorithm, std::string_view, std::string_view,
                             std::string_view) {
  return Error::Unavailable("passkeys need the Linux server");
}

}  // namespace signage
