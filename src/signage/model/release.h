// Player releases: the signed manifest that comes with a release file, the
// release key that signs it, and the checks a release must pass before a
// server accepts it or a player runs it.
//
// A manifest is a JSON document {"key", "payload", "signature"}: payload is
// base64 of the exact bytes that were signed, a JSON object naming the
// product, version, platform, file name, size, SHA-256 and expiry of one
// release file; signature is base64 of the DER-encoded ECDSA P-256 signature
// of those bytes with SHA-256; key names the signing key (the first 16 hex
// digits of the SHA-256 of its SubjectPublicKeyInfo), only so that a refusal
// can say which key signed. scripts/sign-release.sh writes them with openssl.
//
// Plain values and stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/platform/crypto.h"

namespace signage {

// The product name a manifest must carry.
inline constexpr char kReleaseProduct[] = "directory";

// A public key that signs releases.
struct ReleaseKey {
  std::array<unsigned char, kP256PointSize> point{};  // uncompressed
  std::string id;                                     // 16 lower-case hex digits
};

// Reads a P-256 public key in PEM ("-----BEGIN PUBLIC KEY-----", as
// `openssl pkey -pubout` writes it). Fails with kInvalidArgument for anything
// else, another curve or algorithm included.
Result<ReleaseKey> ParseReleaseKey(std::string_view pem);

// The PEM text of the key this build was made to trust (the build option
// DIRECTORY_RELEASE_KEY); empty when it was built with none.
std::string_view PinnedReleaseKeyPem();

// The pinned key. Fails with kNotFound when the build has none, and with
// kInvalidArgument when the built-in text is no key.
Result<ReleaseKey> PinnedReleaseKey();

// This build's platform as a manifest names it: "windows-amd64".
std::string ThisPlatform();

// A release as its signed payload describes it.
struct ReleaseManifest {
  std::string product;
  std::string version;   // dotted numbers, at most four: "1.2.3"
  std::string platform;  // "windows-amd64"
  std::string file;      // the release file's name: letters, digits, ".", "-", "_"
  int64_t size = 0;      // bytes, at least 1
  std::string sha256;    // 64 lower-case hex digits
  Time expires;
};

// Reads a manifest document and checks its signature against key. Returns
// the payload's claims. Fails with kInvalidArgument when the document or its
// payload is malformed or a claim is out of form ("release manifest: ..."),
// and with kPermission when it was signed with another key or its signature
// does not match its payload.
Result<ReleaseManifest> OpenReleaseManifest(std::string_view text, const ReleaseKey& key);

// The signature's r and s from its DER encoding, which must be exact and
// minimal. Fails with kInvalidArgument otherwise.
Result<std::array<unsigned char, kP256SignatureSize>> EcdsaSignatureFromDer(std::string_view der);

// A version's numbers, missing ones read as 0; nullopt unless the text is one
// to four dot-separated decimal numbers of at most nine digits.
std::optional<std::array<uint32_t, 4>> ParseVersion(std::string_view text);

// <0, 0 or >0 as version a is older than, the same as or newer than b. Both
// must pass ParseVersion; a text that does not orders before every one that
// does.
int CompareVersions(std::string_view a, std::string_view b);

// What a player or server expects of a release.
struct ReleaseExpectation {
  std::string platform;         // ThisPlatform() on a player
  std::string running_version;  // empty: any version will do
  Time now;
  bool allow_older = false;  // the owner rolled back: an older version is wanted
};

// Checks a manifest's claims: the platform, a version newer than the running
// one (older and not the same when allow_older) and an expiry after now.
// Fails with kInvalidArgument, or kConflict for a version that is not wanted,
// naming what differs; changes nothing.
Status CheckReleaseClaims(const ReleaseManifest& manifest, const ReleaseExpectation& expect);

// Checks a release file's bytes against its manifest's size and SHA-256.
// Fails with kInvalidArgument naming what differs.
Status CheckReleaseFile(const ReleaseManifest& manifest, std::string_view bytes);

}  // namespace signage
