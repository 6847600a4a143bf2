/*
 * Checks how a signed release is opened and judged, from its text encodings up to the downloaded
 * file. A manifest is an envelope of key id, base64 payload and signature; OpenReleaseManifest
 * verifies it against a parsed key and yields the claims. CheckReleaseClaims then holds those
 * against the platform, running version and time, and CheckReleaseFile compares the file's size
 * and hash. The tests share one payload with its real signature and spoil one thing at a time. The
 * later tests cover the key, DER, version and base64 helpers on their own.
 */
#include "signage/model/release.h"

#include <gtest/gtest.h>

#include "signage/base/base64.h"
#include "tests/release_fixtures.h"

namespace signage {
namespace {

using test::kReleaseKeyA;
using test::kReleaseKeyB;

// A public key on a curve other than P-256, used only to show that ParseReleaseKey refuses it.
constexpr std::string_view kKeyP384 = R"(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAESdWHjo7Ly5ezx1OPiSY75s6K2bVWPikX
0df17axOQkip5jvnXcQJ0CrpkAmx4TpTQ8saZIK/XppcfUWcROiVEIZBiS3zvZs/
oX/W16G1DSy1N5GSw6EPYcLzVvEg/fuI
-----END PUBLIC KEY-----
)";
// The first of the fixtures' releases, its payload decoded.
constexpr std::string_view kFile = "player release bytes\n";
// The signature below covers exactly these bytes, so even a change of spacing here breaks the
// tests that expect success. The size of 21 is the length of kFile, its newline included.
constexpr std::string_view kPayload =
    R"({"product":"directory","version":"0.2.0","platform":"windows-amd64","file":"directory.exe","size":21,"sha256":"90dfe009d025ce990d97ef8236442a24ad9e888a5e3ead1fbc67a346f13bf947","expires":"2036-12-13T16:00:38Z"})";
// Made with kReleaseKeyA over the decoded payload, not over its base64 text.
constexpr std::string_view kSignatureB64 =
    "MEQCIDOmYcvBEnIfNkB2+"
    "61NenYj5FjuPqDeH1WLZdEGlAIoAiAPRjO9qmb6bBnwe6QU5g9gIhbfyOcxPKd74Fm50g9bsw==";

// The key id and signature go in as given and are not checked against each other, so a test can
// claim one key while carrying another's signature. Only the payload is encoded here.
std::string envelope(std::string_view key_id, std::string_view payload, std::string_view sig_b64) {
  return R"({"key":")" + std::string(key_id) + R"(","payload":")" + base64Encode(payload) +
         R"(","signature":")" + std::string(sig_b64) + "\"}\n";
}

ReleaseKey key(std::string_view pem) { return ParseReleaseKey(pem).value(); }

Time at(std::string_view rfc3339) { return ParseTime(rfc3339).value(); }

TEST(ReleaseManifestTest, GoodManifestOpensAndItsFileChecks) {
  const ReleaseKey a = key(kReleaseKeyA);
  EXPECT_EQ(a.id, "d29610d4439dba1a");
  Result<ReleaseManifest> m = OpenReleaseManifest(envelope(a.id, kPayload, kSignatureB64), a);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->product, "directory");
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->platform, "windows-amd64");
  EXPECT_EQ(m->file, "directory.exe");
  EXPECT_EQ(m->size, 21);
  EXPECT_EQ(m->expires, at("2036-12-13T16:00:38Z"));
  // One second before the expiry is still in time; the "expired" case below shows that the very
  // second of expiry is not.
  EXPECT_TRUE(CheckReleaseClaims(*m, {"windows-amd64", "0.1.0", at("2036-12-13T16:00:37Z")}));
  EXPECT_TRUE(CheckReleaseFile(*m, kFile));
}

TEST(ReleaseManifestTest, RefusesWhatIsNotSignedByTheKey) {
  const ReleaseKey a = key(kReleaseKeyA), b = key(kReleaseKeyB);
  // The replacement has the same length and leaves the JSON well-formed, so only the signature can
  // give the change away.
  std::string tampered(kPayload);
  tampered.replace(tampered.find("0.2.0"), 5, "9.2.0");
  // r with one bit flipped: still well-formed DER.
  std::string sig = *base64Decode(kSignatureB64);
  sig[10] = static_cast<char>(sig[10] ^ 1);
  struct Case {
    std::string name, text;
    const ReleaseKey* key;
    ErrorCode code;
    std::string message;
  };
  // The codes separate two kinds of refusal: kPermission for a readable manifest this key did not
  // sign, kInvalidArgument for one that cannot be read. In "another key" the ids differ and the
  // message names both; when b's id is claimed, that check passes and the signature has to catch
  // it. "e30" is refused for its missing padding.
  const Case kCases[] = {
      {"tampered payload", envelope(a.id, tampered, kSignatureB64), &a, ErrorCode::kPermission,
       "release manifest: the signature does not match its contents"},
      {"altered signature", envelope(a.id, kPayload, base64Encode(sig)), &a, ErrorCode::kPermission,
       "release manifest: the signature does not match its contents"},
      {"another key", envelope(a.id, kPayload, kSignatureB64), &b, ErrorCode::kPermission,
       "release manifest: signed with key d29610d4439dba1a, not with the release key "
       "80027028e1739ce8"},
      {"another key's name claimed", envelope(b.id, kPayload, kSignatureB64), &b,
       ErrorCode::kPermission, "release manifest: the signature does not match its contents"},
      {"truncated manifest", envelope(a.id, kPayload, kSignatureB64).substr(0, 60), &a,
       ErrorCode::kInvalidArgument, ""},
      {"signature not DER", envelope(a.id, kPayload, base64Encode(sig.substr(0, 40))), &a,
       ErrorCode::kInvalidArgument,
       "release manifest: signature: not a DER-encoded ECDSA P-256 signature"},
      {"payload not base64", R"({"key":"d29610d4439dba1a","payload":"e30","signature":"MA=="})", &a,
       ErrorCode::kInvalidArgument, "release manifest: payload is not base64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<ReleaseManifest> m = OpenReleaseManifest(c.text, *c.key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(m.error().message(), c.message);
    }
  }
}

TEST(ReleaseManifestTest, ClaimsAndFileMustFit) {
  const ReleaseKey a = key(kReleaseKeyA);
  const ReleaseManifest m = OpenReleaseManifest(envelope(a.id, kPayload, kSignatureB64), a).value();
  const Time before = at("2030-01-01T00:00:00Z");
  struct Case {
    std::string name;
    ReleaseExpectation expect;
    std::string_view file;
    std::string message;  // empty: accepted
  };
  // Same length as kFile, so it passes the size check and only the hash can refuse it.
  std::string other_bytes(kFile);
  other_bytes[0] = 'P';
  // The expectation holds the platform, the running version, the time and, last, whether a
  // roll-back is wanted. Versions compare by number: 0.2.0 is older than 0.10.0 because 2 < 10,
  // and equals 0.2 because a missing part counts as zero. An empty running version accepts any
  // release. A roll-back turns the order round, so a newer release is then refused.
  const Case kCases[] = {
      {"newer", {"windows-amd64", "0.1.9", before}, kFile, ""},
      {"any version", {"windows-amd64", "", before}, kFile, ""},
      {"older version",
       {"windows-amd64", "0.10.0", before},
       kFile,
       "release 0.2.0 is older than the running 0.10.0"},
      {"same version",
       {"windows-amd64", "0.2", before},
       kFile,
       "release 0.2.0 is the version already running"},
      {"rolled back", {"windows-amd64", "0.3.0", before, true}, kFile, ""},
      {"newer on a roll-back",
       {"windows-amd64", "0.1.0", before, true},
       kFile,
       "release 0.2.0 is newer than the running 0.1.0, and a roll-back was asked for"},
      {"wrong platform",
       {"linux-amd64", "0.1.0", before},
       kFile,
       "release is for windows-amd64, not for linux-amd64"},
      {"expired",
       {"windows-amd64", "0.1.0", at("2036-12-13T16:00:38Z")},
       kFile,
       "release manifest expired at 2036-12-13T16:00:38Z"},
      {"truncated file",
       {"windows-amd64", "0.1.0", before},
       kFile.substr(0, 20),
       "release file is 20 bytes, its manifest says 21"},
      {"wrong hash",
       {"windows-amd64", "0.1.0", before},
       other_bytes,
       "release file's SHA-256 does not match its manifest"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status claims = CheckReleaseClaims(m, c.expect);
    // The file is looked at only once the claims pass, as an installer would; s then refers to
    // whichever check decided the case.
    Status file = claims ? CheckReleaseFile(m, c.file) : Status{};
    const Status& s = claims ? file : claims;
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST(ReleaseKeyTest, OnlyP256PublicKeysInPem) {
  EXPECT_TRUE(ParseReleaseKey(kReleaseKeyB));
  for (std::string_view pem :
       {std::string_view(""), kKeyP384, kReleaseKeyA.substr(0, 80),
        std::string_view("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")}) {
    SCOPED_TRACE(pem);
    Result<ReleaseKey> k = ParseReleaseKey(pem);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().code(), ErrorCode::kInvalidArgument);
  }
  // The tests are built without a release key unless one was asked for.
  Result<ReleaseKey> pinned = PinnedReleaseKey();
  // A build with a pinned key must have one that parses; a build without reports kNotFound, which
  // differs from the kInvalidArgument of a malformed key.
  if (PinnedReleaseKeyPem().empty()) {
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().code(), ErrorCode::kNotFound);
  } else {
    EXPECT_TRUE(pinned) << pinned.error().message();
  }
}

TEST(EcdsaSignatureFromDerTest, TakesOnlyMinimalDer) {
  const std::string good = *base64Decode(kSignatureB64);
  // Takes ints because values such as 0x81 would be a narrowing error in a list of signed chars.
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
  };
  // The result is r followed by s, each in 32 bytes, so index 0 starts r and index 63 ends s.
  Result<std::array<unsigned char, 64>> rs = EcdsaSignatureFromDer(good);
  ASSERT_TRUE(rs);
  EXPECT_EQ((*rs)[0], 0x33);   // r has no leading zero
  EXPECT_EQ((*rs)[63], 0xb3);  // s ends the signature
  // The smallest form: 6 bytes of content, two INTEGERs of 3 bytes each. 0x7f is the largest
  // single byte that is still positive.
  EXPECT_TRUE(EcdsaSignatureFromDer(bytes({0x30, 6, 2, 1, 1, 2, 1, 0x7f})));
  const std::string kBad[] = {
      good + '\0',                            // trailing byte
      good.substr(0, good.size() - 1),        // cut short
      bytes({0x30, 7, 2, 2, 0, 1, 2, 1, 1}),  // r with a needless zero
      bytes({0x30, 6, 2, 1, 0x81, 2, 1, 1}),  // r negative
      bytes({0x30, 6, 2, 1, 1, 3, 1, 1}),     // s not an INTEGER
      bytes({0x31, 6, 2, 1, 1, 2, 1, 1}),     // not a SEQUENCE
  };
  for (const std::string& der : kBad) {
    SCOPED_TRACE(base64Encode(der));
    EXPECT_FALSE(EcdsaSignatureFromDer(der));
  }
}

TEST(VersionTest, ComparesNumbersNotText) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // A version that does not parse sorts below one that does, even below 0.0.1.
  const Case kCases[] = {
      {"0.2.0", "0.10.0", -1},    {"1.0", "1.0.0", 0}, {"2", "1.99.99.99", 1},
      {"1.2.3.4", "1.2.3.5", -1}, {"1.2", "bad", 1},   {"1..2", "0.0.1", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const int got = CompareVersions(c.a, c.b);
    // Reduced to its sign, so CompareVersions may return any positive or negative number.
    EXPECT_EQ((got > 0) - (got < 0), c.want);
  }
  // Refused are empty parts, a fifth part, a part of ten digits, and signs, letters or spaces.
  for (std::string_view bad : {"", "1.", ".1", "1.2.3.4.5", "1.a", "1234567890", "-1", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseVersion(bad));
  }
}

TEST(Base64Test, RoundTripsAndRefusesNonCanonical) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(base64Decode(base64Encode(s)), std::string(s));
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // "Zh==" would give "f" like "Zg==", but its unused low bits are not zero; accepting both would
  // give one value two spellings.
  for (std::string_view bad : {"Zm8", "Zm9=", "Zg=a", "Z===", "Zm8 ", "Zm=8", "Zh=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
}

}  // namespace
}  // namespace signage
