/*
 * Makes random tokens, hashes text with SHA-256 and compares strings without stopping at the first
 * difference. token and hashToken both pass raw bytes through hex, so their results are lowercase
 * and twice as long as the bytes. When OpenSSL fails, both print a message and abort, so a caller
 * never gets a partial result.
 */
#include "signage/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace signage {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* data, std::size_t n) {
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first: byte 0x2F becomes "2f".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string token(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // For n = 0 the random source is skipped and the token is empty.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
  return hex(bytes.data(), n);
}

std::string hashToken(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
  return hex(digest, len);
}

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace signage
