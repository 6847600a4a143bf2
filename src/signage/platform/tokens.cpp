/*
 * Turns random bytes and SHA-256 digests into lower-case hexadecimal text, and compares two texts
 * without stopping at the first difference. Both producers abort the process when their platform
 * call fails, so callers have no error to handle.
 */
#include "signage/platform/tokens.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "signage/base/ascii.h"
#include "signage/platform/crypto.h"

namespace signage {
namespace {

}  // namespace

std::string token(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (Status s = randomBytes(bytes); !s) {
    std::fprintf(stderr, "fatal: the system random source failed: %s\n", s.error().message().c_str());
    std::abort();
  }
  return HexLower(bytes.data(), n);
}

std::string hashToken(std::string_view text) {
  unsigned char digest[kSha256Size];
  if (Status s = sha256(text, digest); !s) {
    std::fprintf(stderr, "fatal: SHA-256 failed: %s\n", s.error().message().c_str());
    std::abort();
  }
  return HexLower(digest, sizeof digest);
}

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A differing byte sets bits that later rounds cannot clear: 'b' ^ 'c' is 1, so acc stays
    // non-zero.
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace signage
