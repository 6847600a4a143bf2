/*
 * Decides whether a release may be installed, in steps that narrow what is believed. A PEM key is
 * parsed into a curve point and a short id; a manifest is then opened with that key, its signature
 * being verified over the payload bytes before any claim inside them is read. The claims that come
 * out are compared with the platform, the running version and the clock, and last the file itself
 * is held against the size and digest they state. The functions share no state, so the caller has
 * to run the steps in this order and stop at the first error.
 */
#include "signage/model/release.h"

#include <algorithm>
#include <charconv>

#include "signage/base/base64.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/platform/build_target.h"

namespace signage {
namespace {

// The outer, unsigned layer: payload and signature are base64 text, and the signature covers the
// decoded payload.
struct ManifestEnvelope {
  std::string key;
  std::string payload;
  std::string signature;
};

struct ManifestPayload {
  std::string product;
  std::string version;
  std::string platform;
  std::string file;
  // Optional, as is expires, so that a manifest without the field is refused rather than read as
  // zero.
  std::optional<int64_t> size;
  std::string sha256;
  std::optional<Time> expires;
};

}  // namespace

// The unnamed namespace is closed around these tables because a specialisation must be declared in
// a namespace that encloses its template, and one nested inside signage does not.
template <>
inline constexpr auto kJsonTable<ManifestEnvelope> = MakeJsonTable<ManifestEnvelope>(
    JsonField<&ManifestEnvelope::key>{"key"}, JsonField<&ManifestEnvelope::payload>{"payload"},
    JsonField<&ManifestEnvelope::signature>{"signature"});

template <>
inline constexpr auto kJsonTable<ManifestPayload> = MakeJsonTable<ManifestPayload>(
    JsonField<&ManifestPayload::product>{"product"},
    JsonField<&ManifestPayload::version>{"version"},
    JsonField<&ManifestPayload::platform>{"platform"}, JsonField<&ManifestPayload::file>{"file"},
    JsonField<&ManifestPayload::size>{"size"}, JsonField<&ManifestPayload::sha256>{"sha256"},
    JsonField<&ManifestPayload::expires>{"expires"});

namespace {

// A P-256 key's SubjectPublicKeyInfo up to its point.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so 0x0a gives 0a and the text is twice as long as the input.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// True for an empty string as well; the caller tests the length itself.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Without slash, backslash or colon, and with the two dot names refused, the name cannot point to
// another directory.
bool isFileName(std::string_view s) {
  return !s.empty() && s.size() <= 128 && s != "." && s != ".." &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
         });
}

Error malformed(std::string_view what) {
  return Error::InvalidArgument("release manifest: " + std::string(what));
}

// Reads one DER INTEGER at der[at] into 32 big-endian bytes; advances at.
bool readDerInteger(std::string_view der, std::size_t& at, unsigned char* out) {
  if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != 0x02) return false;
  const std::size_t len = static_cast<unsigned char>(der[at + 1]);
  at += 2;
  // A 32-byte number whose top bit is set needs a zero byte in front to stay positive, hence 33.
  if (len == 0 || len > 33 || at + len > der.size()) return false;
  std::string_view v = der.substr(at, len);
  at += len;
  const auto b0 = static_cast<unsigned char>(v[0]);
  if (b0 & 0x80) return false;  // negative
  // DER wants the shortest form: 00 80 is right for 128, but 00 7f has a zero it does not need and
  // is refused.
  if (v.size() > 1 && b0 == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) return false;
  if (b0 == 0 && v.size() > 1) v.remove_prefix(1);
  // Catches 33 bytes that did not start with the zero.
  if (v.size() > 32) return false;
  std::fill(out, out + 32, 0);
  // Aligned to the right: a 31-byte number leaves one zero byte in front.
  std::copy(v.begin(), v.end(), out + (32 - v.size()));
  return true;
}

}  // namespace

Result<ReleaseKey> ParseReleaseKey(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const std::size_t begin = pem.find(kBegin);
  const std::size_t end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return Error::InvalidArgument("release key: not a PEM public key");
  }
  std::string body;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    // Line breaks go, so LF and CRLF files give the same body; other characters are left for the
    // decoder to judge.
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  const std::optional<std::string> der = base64Decode(body);
  // The size is tested first, which keeps the comparison and the index after it in range. The cast
  // matters where char is signed: 0xce would otherwise be negative and never match. The 0x04 marks
  // an uncompressed point.
  if (!der || der->size() != sizeof kSpkiPrefix + kP256PointSize ||
      !std::equal(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), der->begin(),
                  [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) ||
      static_cast<unsigned char>((*der)[sizeof kSpkiPrefix]) != 0x04) {
    return Error::InvalidArgument("release key: not an ECDSA P-256 public key");
  }
  ReleaseKey key;
  // The copy keeps the leading 0x04 as part of the point.
  std::copy(der->begin() + sizeof kSpkiPrefix, der->end(), key.point.begin());
  unsigned char digest[kSha256Size];
  if (Status s = sha256(*der, digest); !s) return s.error().Wrap("release key: ");
  // The id is the first 8 digest bytes of the whole DER key, 16 hex digits, and must match the key
  // field of a manifest exactly.
  key.id = hex(std::span<const unsigned char>(digest, 8));
  return key;
}

Result<ReleaseKey> PinnedReleaseKey() {
  const std::string_view pem = PinnedReleaseKeyPem();
  // A blank key has its own error, NotFound, so that a caller can tell a build without a key from
  // one whose key is malformed.
  if (pem.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::NotFound("this build has no release key");
  }
  return ParseReleaseKey(pem);
}

std::string ThisPlatform() { return std::string(kBuildOs) + "-" + std::string(kBuildArch); }

Result<std::array<unsigned char, kP256SignatureSize>> EcdsaSignatureFromDer(std::string_view der) {
  std::array<unsigned char, kP256SignatureSize> out{};
  // SEQUENCE of two INTEGERs, at most 2 + 2 * 35 bytes: the length is short form.
  std::size_t at = 2;
  // Eight bytes is the least possible: two of header and two one-byte integers of three each. The
  // order of the tests counts, as each read moves at forward; the last one refuses bytes left
  // over.
  if (der.size() < 8 || static_cast<unsigned char>(der[0]) != 0x30 ||
      static_cast<unsigned char>(der[1]) != der.size() - 2 ||
      !readDerInteger(der, at, out.data()) || !readDerInteger(der, at, out.data() + 32) ||
      at != der.size()) {
    return Error::InvalidArgument("not a DER-encoded ECDSA P-256 signature");
  }
  return out;
}

Result<ReleaseManifest> OpenReleaseManifest(std::string_view text, const ReleaseKey& key) {
  ManifestEnvelope envelope;
  if (Status s = ReadJson(text, envelope); !s) return malformed(s.error().message());
  // This id lies outside the signature and serves to give a clearer error early; verification
  // below uses key.point whatever the id says.
  if (envelope.key != key.id) {
    return Error::Permission("release manifest: signed with key " +
                             (envelope.key.empty() ? std::string("(unnamed)") : envelope.key) +
                             ", not with the release key " + key.id);
  }
  const std::optional<std::string> payload = base64Decode(envelope.payload);
  const std::optional<std::string> der = base64Decode(envelope.signature);
  if (!payload || payload->empty()) return malformed("payload is not base64");
  if (!der || der->empty()) return malformed("signature is not base64");
  Result<std::array<unsigned char, kP256SignatureSize>> sig = EcdsaSignatureFromDer(*der);
  if (!sig) return malformed("signature: " + sig.error().message());
  Result<bool> valid = verifyEcdsaP256Sha256(key.point, *payload, *sig);
  // Two outcomes are kept apart: an error means the check could not be carried out, false means it
  // was and the signature is wrong.
  if (!valid) return valid.error().Wrap("release manifest: ");
  if (!*valid) {
    return Error::Permission("release manifest: the signature does not match its contents");
  }

  // Signed, so the claims are the key holder's; still, check their form.
  ManifestPayload p;
  // Reads the very bytes that were verified, not a second decoding.
  if (Status s = ReadJson(*payload, p); !s) return malformed("payload: " + s.error().message());
  if (p.product != kReleaseProduct)
    return malformed("not a release of " + std::string(kReleaseProduct));
  if (!ParseVersion(p.version))
    return malformed("version \"" + p.version + "\" is not dotted numbers");
  if (p.platform.empty()) return malformed("no platform");
  if (!isFileName(p.file)) return malformed("file name \"" + p.file + "\" is not a plain name");
  if (!p.size || *p.size < 1) return malformed("no size");
  if (p.sha256.size() != 64 || !isLowerHex(p.sha256))
    return malformed("sha256 is not 64 hex digits");
  if (!p.expires) return malformed("no expiry");
  return ReleaseManifest{std::move(p.product),
                         std::move(p.version),
                         std::move(p.platform),
                         std::move(p.file),
                         *p.size,
                         std::move(p.sha256),
                         *p.expires};
}

std::optional<std::array<uint32_t, 4>> ParseVersion(std::string_view text) {
  std::array<uint32_t, 4> out{};
  std::size_t n = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Nine digits at most keeps a part below 2^32, so from_chars cannot overflow. The empty test
    // refuses 1..2 and a trailing dot; n == 4 refuses a fifth part.
    if (n == 4 || part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    std::from_chars(part.data(), part.data() + part.size(), out[n++]);
    // Parts not given stay zero, so 1.2 equals 1.2.0.0.
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto va = ParseVersion(a), vb = ParseVersion(b);
  // Text that does not parse ranks below any version that does, and two such texts count as equal.
  if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
  return *va < *vb ? -1 : *va > *vb ? 1 : 0;
}

Status CheckReleaseClaims(const ReleaseManifest& m, const ReleaseExpectation& expect) {
  if (m.platform != expect.platform) {
    return Error::InvalidArgument("release is for " + m.platform + ", not for " + expect.platform);
  }
  // An empty running version skips the comparison altogether.
  if (!expect.running_version.empty()) {
    const int order = CompareVersions(m.version, expect.running_version);
    if (order == 0) {
      return Error::Conflict("release " + m.version + " is the version already running");
    }
    if (order < 0 && !expect.allow_older) {
      return Error::Conflict("release " + m.version + " is older than the running " +
                             expect.running_version);
    }
    // allow_older asks for a roll-back and nothing else: with 1.4 running, 1.3 passes only with it
    // and 1.5 only without it.
    if (order > 0 && expect.allow_older) {
      return Error::Conflict("release " + m.version + " is newer than the running " +
                             expect.running_version + ", and a roll-back was asked for");
    }
  }
  // The moment of expiry itself already counts as expired.
  if (!expect.now.Before(m.expires)) {
    const Result<std::string> when = FormatTime(m.expires);
    return Error::InvalidArgument("release manifest expired at " +
                                  (when ? *when : std::string("an unknown time")));
  }
  return {};
}

Status CheckReleaseFile(const ReleaseManifest& m, std::string_view bytes) {
  // The cheap test comes first, so a file of the wrong length is never hashed.
  if (static_cast<int64_t>(bytes.size()) != m.size) {
    return Error::InvalidArgument("release file is " + std::to_string(bytes.size()) +
                                  " bytes, its manifest says " + std::to_string(m.size));
  }
  unsigned char digest[kSha256Size];
  if (Status s = sha256(bytes, digest); !s) return s.error().Wrap("release file: ");
  // A plain text comparison is enough because hex writes lower case and OpenReleaseManifest
  // accepts nothing else.
  if (hex(digest) != m.sha256) {
    return Error::InvalidArgument("release file's SHA-256 does not match its manifest");
  }
  return {};
}

}  // namespace signage
