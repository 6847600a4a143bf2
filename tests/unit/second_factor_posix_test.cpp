// The owner's second factors at work: authenticator enrolment and sign-in
// with a fake clock, recovery codes used once, pending sign-ins that end,
// the factors' file and its binding to one owner account, and the passkey
// checks of registration and sign-in as a table of bad responses, with keys
// that each test makes itself (OpenSSL) and CBOR that it writes (libcbor).
#include "signage/server/second_factor.h"

#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <memory>

#include "signage/base/base64.h"
#include "signage/platform/crypto.h"
#include "signage/platform/tokens.h"
#include "signage/server/totp.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

// The origin is a full scheme and host, compared as text from the client data. The relying party
// id is the bare host, and only its hash travels, in the authenticator data.
constexpr char kOrigin[] = "https://directory.example.com";
constexpr char kRpId[] = "directory.example.com";
// Bits of the WebAuthn flags byte: user present, user verified, and attested credential data
// included. A good sign-in carries 0x05 and a good registration 0x45.
constexpr uint8_t kUp = 0x01, kUv = 0x04, kAt = 0x40;

// Returns the 32 raw digest bytes, not hex, because they are joined directly into binary data that
// is signed or compared.
std::string sha256Of(std::string_view data) {
  std::array<unsigned char, kSha256Size> d{};
  EXPECT_TRUE(sha256(data, d));
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Two digits make one byte, so "0aff" becomes the bytes 0x0a and 0xff. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Takes over the item: the bytes are copied into the string, then both the library's buffer and
// the caller's reference are released. The item must not be used after this call.
std::string serialize(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  const std::size_t n = cbor_serialize_alloc(item, &buffer, &size);
  std::string out(reinterpret_cast<const char*>(buffer), n);
  free(buffer);
  cbor_decref(&item);
  return out;
}

// cbor_map_add takes its own reference to key and value, and cbor_move gives up the caller's, so
// the map is left as their only owner. A definite map refuses pairs beyond the size it was made
// with.
void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  ASSERT_TRUE(cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)}));
}

// The library copies the bytes into the new item, so passing a temporary string is fine.
cbor_item_t* bytes(std::string_view b) {
  return cbor_build_bytestring(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

// One passkey on a test authenticator: its key pair, id and counter.
class TestPasskey {
 public:
  // Makes a new key pair for each object, on P-256 for ES256 and on Ed25519 otherwise, so two
  // passkeys in one test have different keys. The id is held as raw bytes, and idText gives the
  // base64url form used in assertions.
  explicit TestPasskey(SignatureAlgorithm alg)
      : alg_(alg),
        key_(alg == SignatureAlgorithm::kEs256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
             EVP_PKEY_free),
        id_(fromHex(token(16))) {}

  const std::string& id() const { return id_; }
  std::string idText() const { return base64UrlEncode(id_); }

  // Writes the public key as a COSE map, the form that registration data carries. CBOR stores a
  // negative number n as -1 - n, so cbor_build_negint8(6) is -7, the id of ES256, and
  // cbor_build_negint8(7) is -8, EdDSA. The map size must match the pairs put in: five with both
  // coordinates, four for Ed25519, which has no y.
  std::string coseKey() const {
    cbor_item_t* map = cbor_new_definite_map(alg_ == SignatureAlgorithm::kEs256 ? 5 : 4);
    if (alg_ == SignatureAlgorithm::kEs256) {
      // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes: a form byte, then x, then y.
      unsigned char point[65];
      std::size_t len = 0;
      EXPECT_EQ(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                                sizeof point, &len),
                1);
      const std::string p(reinterpret_cast<const char*>(point), len);
      put(map, cbor_build_uint8(1), cbor_build_uint8(2));
      put(map, cbor_build_uint8(3), cbor_build_negint8(6));
      put(map, cbor_build_negint8(0), cbor_build_uint8(1));
      // Offset 1 skips the form byte, and y starts at 1 + 32 = 33.
      put(map, cbor_build_negint8(1), bytes(p.substr(1, 32)));
      put(map, cbor_build_negint8(2), bytes(p.substr(33, 32)));
    } else {
      unsigned char raw[32];
      // Both an input and an output: the call reads the room in the buffer and writes back the
      // length of the key.
      std::size_t len = sizeof raw;
      EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &len), 1);
      put(map, cbor_build_uint8(1), cbor_build_uint8(1));
      put(map, cbor_build_uint8(3), cbor_build_negint8(7));
      put(map, cbor_build_negint8(0), cbor_build_uint8(6));
      put(map, cbor_build_negint8(1), bytes(std::string(reinterpret_cast<char*>(raw), len)));
    }
    return serialize(map);
  }

  // Signs in one call over the whole message, which Ed25519 needs in OpenSSL. It hashes data
  // itself for ES256, so callers pass the plain message and not a digest.
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 has its hash built in, and OpenSSL requires a null digest for it.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr,
                                 alg_ == SignatureAlgorithm::kEs256 ? EVP_sha256() : nullptr,
                                 nullptr, key_.get()),
              1);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    // With no output buffer, this call only reports the largest size the signature can take.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                             data.size()),
              1);
    // An ECDSA signature is DER encoded and varies in length, often shorter than the size reported
    // first. Without the cut, stray zero bytes would follow it.
    sig.resize(len);
    return sig;
  }

 private:
  SignatureAlgorithm alg_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string id_;
};

// What a browser and authenticator put together; each case changes a part.
struct Ceremony {
  // Has no default and must be set for each ceremony: "webauthn.create" to register,
  // "webauthn.get" to sign in or confirm.
  std::string type;
  std::string challenge;  // base64url
  std::string origin = kOrigin;
  std::string rp_id = kRpId;
  uint8_t flags = kUp | kUv;
  uint32_t counter = 0;
  std::string fmt = "none";
};

// Builds the JSON by joining text, without escaping, so the fields must hold no quotes or
// backslashes. The exact bytes matter, as the signature covers their hash.
std::string clientData(const Ceremony& c) {
  return R"({"type":")" + c.type + R"(","challenge":")" + c.challenge + R"(","origin":")" +
         c.origin + R"(","crossOrigin":false})";
}

// The fixed head of the authenticator data: 32 bytes of hash, 1 of flags and 4 of counter, 37 in
// all. extra_flags lets registration add its bit without changing the ceremony.
std::string authData(const Ceremony& c, uint8_t extra_flags = 0) {
  std::string a = sha256Of(c.rp_id);
  a += static_cast<char>(c.flags | extra_flags);
  // The highest byte goes first, as WebAuthn lays it down: a counter of 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) a += static_cast<char>((c.counter >> shift) & 0xff);
  return a;
}

struct Registration {
  std::string client_data;  // base64url
  std::string attestation;  // base64url
};

// After the 37-byte head comes the new credential: the AAGUID, a two-byte length, the id and the
// COSE key. The kAt flag announces these parts. Nothing is signed, since the format "none" has an
// empty statement.
Registration registration(const TestPasskey& key, const Ceremony& c) {
  std::string auth = authData(c, kAt);
  auth += std::string(16, '\0');  // AAGUID
  // The length of the id has its high byte first, so an id of 16 bytes is written 00 10.
  auth += static_cast<char>(key.id().size() >> 8);
  auth += static_cast<char>(key.id().size() & 0xff);
  auth += key.id() + key.coseKey();
  cbor_item_t* map = cbor_new_definite_map(3);
  put(map, cbor_build_string("fmt"), cbor_build_string(c.fmt.c_str()));
  put(map, cbor_build_string("attStmt"), cbor_new_definite_map(0));
  put(map, cbor_build_string("authData"), bytes(auth));
  return {base64UrlEncode(clientData(c)), base64UrlEncode(serialize(map))};
}

// The signature covers the authenticator data followed by the hash of the client data. Both are
// built once and reused, so the bytes signed are the bytes sent.
PasskeyAssertion assertion(const TestPasskey& key, const Ceremony& c) {
  const std::string client = clientData(c);
  const std::string auth = authData(c);
  return {key.idText(), base64UrlEncode(client), base64UrlEncode(auth),
          base64UrlEncode(key.sign(auth + sha256Of(client)))};
}

class SecondFactorTest : public testing::Test {
 protected:
  // The order is fixed: the store must be open before an owner can be written to it, and reopen
  // hands *store_ to the SecondFactor.
  void SetUp() override {
    Result<std::unique_ptr<Store>> store = OpenStore(tmp_.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    setOwner("00112233445566778899aabbccddeeff");
    reopen();
  }

  // Name and password hash stay the same between calls, so a test that passes another salt changes
  // nothing else about the account.
  void setOwner(std::string salt) {
    ASSERT_TRUE(store_->Update([&](State& s) -> Status {
      s.admin = Admin{"owner", salt, std::string(64, 'a')};
      return {};
    }));
  }

  // Stands in for a restart: a new SecondFactor is built from the file on disk, while the store
  // and the clock carry on. Pending sign-ins, held in memory, do not survive it.
  void reopen() {
    Result<std::unique_ptr<OwnerFactorsFile>> file = OwnerFactorsFile::Open(tmp_.path());
    ASSERT_TRUE(file.has_value()) << file.error().message();
    factors_ = std::make_unique<SecondFactor>(std::move(*file), *store_, clock_, clock_,
                                              RelyingParty{kOrigin, kRpId});
  }

  // The offset counts time steps from the clock's present one: 1 gives the next code and -1 the
  // one before.
  std::string codeNow(const std::string& secret_base32, int64_t step_offset = 0) {
    // From the base32 text the owner's app is given.
    const std::string raw = *base32Decode(secret_base32);
    return *hotpCode(raw, static_cast<uint64_t>(totpStep(clock_.Now()) + step_offset), 6);
  }

  // Turns codes on; the secret's base32 text and the recovery codes.
  std::pair<std::string, std::vector<std::string>> enrol() {
    Result<TotpEnrolment> e = factors_->StartTotp();
    EXPECT_TRUE(e.has_value());
    // This spends the code of the current step, so tests that go on to use a code from codeNow
    // first move the clock forward.
    Result<std::vector<std::string>> codes = factors_->ConfirmTotp(codeNow(e->secret_base32));
    EXPECT_TRUE(codes.has_value()) << codes.error().message();
    return {e->secret_base32, codes ? *codes : std::vector<std::string>{}};
  }

  // Each call issues a new challenge tied to one purpose. It is encoded because client data
  // carries it as base64url text.
  std::string challengeFor(ChallengePurpose p) { return base64UrlEncode(factors_->NewChallenge(p)); }

  // An otherwise good sign-in with a challenge of its own. The caller picks the counter, which
  // must rise above the stored one unless both are zero.
  Ceremony signInCeremony(uint32_t counter) {
    Ceremony c;
    c.type = "webauthn.get";
    c.challenge = challengeFor(ChallengePurpose::kSignIn);
    c.counter = counter;
    return c;
  }

  // Hands back the error where it could have asserted, so a test can also check a refusal, such as
  // the same key registered twice.
  Status registerKey(const TestPasskey& key, uint32_t counter = 0) {
    Ceremony c;
    c.type = "webauthn.create";
    c.challenge = challengeFor(ChallengePurpose::kRegister);
    c.counter = counter;
    const Registration r = registration(key, c);
    Result<PasskeyRecord> added = factors_->RegisterPasskey("Laptop", r.client_data, r.attestation);
    if (!added) return added.error();
    return {};
  }

  // Members are destroyed from the last to the first, so factors_ goes before the store and clock
  // it was given, and the directory goes last.
  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<SecondFactor> factors_;
};

TEST_F(SecondFactorTest, NoFileMeansNoFactorAndTheStateKeepsItsForm) {
  EXPECT_FALSE(factors_->Required());
  EXPECT_FALSE(fs::exists(tmp_.path() / "second-factor.json"));
  // Taken before enrolment and compared byte for byte after it, which shows that the factors are
  // kept out of the main state file.
  const std::string state_before = *readFile(tmp_.path() / "state.json");
  enrol();
  EXPECT_TRUE(factors_->Required());
  EXPECT_EQ(*readFile(tmp_.path() / "state.json"), state_before);
}

TEST_F(SecondFactorTest, EnrolmentNeedsAFirstCodeAndKeepsOnlyHashesOfRecoveryCodes) {
  Result<TotpEnrolment> e = factors_->StartTotp();
  ASSERT_TRUE(e.has_value());
  // Each base32 character carries 5 bits, so 32 of them make a secret of 160 bits, or 20 bytes.
  EXPECT_EQ(e->secret_base32.size(), 32u);
  EXPECT_TRUE(e->uri.starts_with("otpauth://totp/Directory:owner?secret=" + e->secret_base32));
  EXPECT_TRUE(e->qr_svg.starts_with("<svg")) << e->qr_svg.substr(0, 40);
  EXPECT_FALSE(factors_->Required());  // not on before a code is accepted
  // A wrong first code does not cancel the enrolment: the same secret is confirmed a few lines
  // further down.
  EXPECT_EQ(factors_->ConfirmTotp("000000").error().code(), ErrorCode::kPermission);
  EXPECT_FALSE(factors_->Required());

  Result<std::vector<std::string>> codes = factors_->ConfirmTotp(codeNow(e->secret_base32));
  ASSERT_TRUE(codes.has_value()) << codes.error().message();
  ASSERT_EQ(codes->size(), 10u);
  EXPECT_TRUE(factors_->Required());
  const std::string file = *readFile(tmp_.path() / "second-factor.json");
  for (const std::string& c : *codes) {
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9a-f]{4}(-[0-9a-f]{4}){3}"))) << c;
    std::string plain = c;
    std::erase(plain, '-');
    // Codes are hashed without their dashes, so both checks use the bare 16 digits. Looking for
    // the dashed form would miss a plain code stored without them.
    EXPECT_EQ(file.find(plain), std::string::npos);
    EXPECT_NE(file.find(hashToken(plain)), std::string::npos);
  }
  EXPECT_EQ(factors_->StartTotp().error().code(), ErrorCode::kConflict);
}

TEST_F(SecondFactorTest, PendingSignInTakesACodeOnceAndNeverTheSameStepAgain) {
  auto [secret, recovery] = enrol();
  clock_.Advance(std::chrono::seconds(30));

  // A wrong code leaves the pending sign-in; a right one ends it.
  const std::string pending = factors_->BeginPending();
  EXPECT_EQ(factors_->FinishPending(pending, "000000").error().code(), ErrorCode::kPermission);
  const std::string code = codeNow(secret);
  ASSERT_TRUE(factors_->FinishPending(pending, code));
  // Uses the next step's code, which has not been spent, so the refusal can only come from the
  // pending sign-in being gone. kNotFound says that, where kPermission means a wrong code.
  EXPECT_EQ(factors_->FinishPending(pending, codeNow(secret, 1)).error().code(),
            ErrorCode::kNotFound);  // single use

  // The same code again, on a new pending sign-in, is refused; so is the step before.
  const std::string again = factors_->BeginPending();
  EXPECT_EQ(factors_->FinishPending(again, code).error().code(), ErrorCode::kPermission);
  EXPECT_EQ(factors_->FinishPending(again, codeNow(secret, -1)).error().code(),
            ErrorCode::kPermission);
  // The next step is still good, from the file as a restart reads it.
  reopen();
  const std::string after_restart = factors_->BeginPending();  // memory was lost
  // The old pending id with a good code gives kNotFound, and does not spend that code's step: the
  // last line of the test still uses it.
  EXPECT_EQ(factors_->FinishPending(again, codeNow(secret, 1)).error().code(),
            ErrorCode::kNotFound);
  // The spent step was written to the file, so a restart does not make the old code good again.
  EXPECT_EQ(factors_->FinishPending(after_restart, code).error().code(), ErrorCode::kPermission);
  EXPECT_TRUE(factors_->FinishPending(after_restart, codeNow(secret, 1)));
}

TEST_F(SecondFactorTest, PendingSignInEndsAfterFiveMinutesOrFiveWrongCodes) {
  auto [secret, recovery] = enrol();
  const std::string late = factors_->BeginPending();
  // One second past the five minutes of 300 seconds.
  clock_.Advance(std::chrono::seconds(301));
  EXPECT_EQ(factors_->FinishPending(late, codeNow(secret)).error().code(), ErrorCode::kNotFound);

  const std::string guessed = factors_->BeginPending();
  // The fifth wrong code is still answered with kPermission. The end shows on the next try, where
  // even the right code finds no pending sign-in.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(factors_->FinishPending(guessed, "111111").error().code(), ErrorCode::kPermission);
  }
  EXPECT_EQ(factors_->FinishPending(guessed, codeNow(secret)).error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(factors_->FinishPending("", codeNow(secret)).error().code(), ErrorCode::kNotFound);
}

TEST_F(SecondFactorTest, RecoveryCodeWorksOnceInPlaceOfACode) {
  auto [secret, recovery] = enrol();
  // Typed in capitals and with its dashes, to show that case does not matter. The second try uses
  // the code as issued, so both spellings count as the same one.
  std::string upper = recovery[3];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(factors_->FinishPending(factors_->BeginPending(), upper));
  EXPECT_EQ(factors_->FinishPending(factors_->BeginPending(), recovery[3]).error().code(),
            ErrorCode::kPermission);
  // Ten codes were issued and the used one's hash is gone, which leaves nine.
  EXPECT_EQ(factors_->Current().totp->recovery_hashes.size(), 9u);
}

TEST_F(SecondFactorTest, TurningCodesOffTakesACurrentCode) {
  auto [secret, recovery] = enrol();
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(factors_->DisableTotp("123456").error().code(), ErrorCode::kPermission);
  EXPECT_TRUE(factors_->Required());
  ASSERT_TRUE(factors_->DisableTotp(codeNow(secret)));
  EXPECT_FALSE(factors_->Required());
  // With codes already off there is nothing to check a code against, so the answer is kNotFound
  // and not kPermission.
  EXPECT_EQ(factors_->DisableTotp(codeNow(secret)).error().code(), ErrorCode::kNotFound);
}

TEST_F(SecondFactorTest, FactorsRoundTripAndGuardOnlyTheAccountTheyName) {
  enrol();
  TestPasskey key(SignatureAlgorithm::kEs256);
  ASSERT_TRUE(registerKey(key));
  const OwnerFactors before = factors_->Current();
  reopen();
  EXPECT_EQ(factors_->Current(), before);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "second-factor.json").c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the file's owner
  // alone, as the file holds the secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new account (a setup after a reset makes a new salt) has no factor,
  // whatever the file still holds.
  setOwner("ffeeddccbbaa99887766554433221100");
  EXPECT_FALSE(factors_->Required());
  EXPECT_TRUE(factors_->Current().passkeys.empty());
  // Going back to the first salt brings every factor back, so reading under another account hides
  // the file's content and does not erase it.
  setOwner("00112233445566778899aabbccddeeff");
  EXPECT_EQ(factors_->Current(), before);
}

TEST_F(SecondFactorTest, PasskeysOfBothAlgorithmsRegisterAndSignIn) {
  // Both keys stay registered in the same fixture, which is why two passkeys are counted at the
  // end.
  for (SignatureAlgorithm alg : {SignatureAlgorithm::kEs256, SignatureAlgorithm::kEdDsa}) {
    SCOPED_TRACE(static_cast<int>(alg));
    TestPasskey key(alg);
    ASSERT_TRUE(registerKey(key, 1));
    EXPECT_TRUE(factors_->Required());
    Status s = factors_->CheckPasskey(assertion(key, signInCeremony(2)), ChallengePurpose::kSignIn);
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(factors_->Current().passkeys.size(), 2u);
  EXPECT_EQ(factors_->Current().passkeys[0].sign_count, 2);
}

TEST_F(SecondFactorTest, RegistrationRefusesBadResponses) {
  TestPasskey key(SignatureAlgorithm::kEs256);
  struct Case {
    std::string name;
    // Changes one part of a ceremony that would otherwise pass, so each row tests one check.
    std::function<void(Ceremony&)> spoil;
    std::string want;  // in the message
  };
  const Case kCases[] = {
      {"wrong origin", [](Ceremony& c) { c.origin = "https://evil.example"; }, "origin"},
      {"wrong type", [](Ceremony& c) { c.type = "webauthn.get"; }, "type"},
      {"wrong rpIdHash", [](Ceremony& c) { c.rp_id = "evil.example"; }, "rpIdHash"},
      {"user not verified", [](Ceremony& c) { c.flags = kUp; }, "user not verified"},
      {"user not present", [](Ceremony& c) { c.flags = kUv; }, "user not present"},
      {"attestation other than none", [](Ceremony& c) { c.fmt = "packed"; }, "attestation"},
      {"challenge never issued", [](Ceremony& c) { c.challenge = base64UrlEncode("made up"); },
       "challenge"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Ceremony c;
    c.type = "webauthn.create";
    c.challenge = challengeFor(ChallengePurpose::kRegister);
    k.spoil(c);
    const Registration r = registration(key, c);
    Result<PasskeyRecord> added = factors_->RegisterPasskey("Laptop", r.client_data, r.attestation);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().code(), ErrorCode::kInvalidArgument);
    // The code is the same for every row, so the message is what proves that the intended check
    // refused and not an earlier one.
    EXPECT_NE(added.error().message().find(k.want), std::string::npos) << added.error().message();
  }
  EXPECT_TRUE(factors_->Current().passkeys.empty());
  // The same key now registers unspoiled, so the refusals above left nothing behind. A second time
  // it is a conflict.
  ASSERT_TRUE(registerKey(key));
  EXPECT_EQ(registerKey(key).error().code(), ErrorCode::kConflict);
}

TEST_F(SecondFactorTest, SignInRefusesBadResponses) {
  TestPasskey key(SignatureAlgorithm::kEs256);
  ASSERT_TRUE(registerKey(key, 5));
  TestPasskey stranger(SignatureAlgorithm::kEs256);
  // A challenge spent on a good sign-in, for the replay case.
  const Ceremony spent = signInCeremony(6);
  // Raises the stored counter from 5 to 6, which the counter rows below rely on: 4 goes backwards
  // and 6 stands still.
  ASSERT_TRUE(factors_->CheckPasskey(assertion(key, spent), ChallengePurpose::kSignIn));

  struct Case {
    std::string name;
    std::function<PasskeyAssertion(Ceremony&)> make;
    std::string want;
  };
  // Turns a change to the ceremony into a full assertion signed after the change, so the signature
  // matches and only the changed part is at fault. spoil is captured by value because the
  // parameter is gone once this lambda returns.
  auto with = [&](std::function<void(Ceremony&)> spoil) {
    return [&, spoil](Ceremony& c) {
      spoil(c);
      return assertion(key, c);
    };
  };
  const Case kCases[] = {
      {"wrong origin", with([](Ceremony& c) { c.origin = "https://evil.example"; }), "origin"},
      {"wrong type", with([](Ceremony& c) { c.type = "webauthn.create"; }), "type"},
      {"wrong rpIdHash", with([](Ceremony& c) { c.rp_id = "evil.example"; }), "rpIdHash"},
      {"user not verified", with([](Ceremony& c) { c.flags = kUp; }), "user not verified"},
      {"user not present", with([](Ceremony& c) { c.flags = kUv; }), "user not present"},
      {"replayed challenge", with([&](Ceremony& c) { c.challenge = spent.challenge; }),
       "challenge"},
      {"challenge for registering",
       with([&](Ceremony& c) { c.challenge = challengeFor(ChallengePurpose::kRegister); }),
       "challenge"},
      {"expired challenge",
       with([&](Ceremony&) { clock_.Advance(std::chrono::seconds(121)); }), "challenge"},
      {"counter backwards", with([](Ceremony& c) { c.counter = 4; }), "counter"},
      {"counter standing still", with([](Ceremony& c) { c.counter = 6; }), "counter"},
      {"bad signature",
       [&](Ceremony& c) {
         // Signed with the right key but over other data, so the passkey is found and the
         // signature alone fails.
         PasskeyAssertion a = assertion(key, c);
         a.signature = base64UrlEncode(key.sign("something else"));
         return a;
       },
       "signature"},
      {"unknown passkey", [&](Ceremony& c) { return assertion(stranger, c); }, "not accepted"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Counter 7 is above the stored 6, so a row that leaves it alone cannot fail on the counter.
    // The challenge is issued before k.make runs, so the row that moves the clock by 121 seconds
    // ages this one, and later rows get new ones.
    Ceremony c = signInCeremony(7);
    const PasskeyAssertion a = k.make(c);
    Status s = factors_->CheckPasskey(a, ChallengePurpose::kSignIn);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), ErrorCode::kPermission);
    EXPECT_NE(s.error().message().find(k.want), std::string::npos) << s.error().message();
  }
  // No refused sign-in moved the stored counter, so 7 is still accepted below.
  EXPECT_EQ(factors_->Current().passkeys[0].sign_count, 6);
  EXPECT_TRUE(factors_->CheckPasskey(assertion(key, signInCeremony(7)), ChallengePurpose::kSignIn));
}

TEST_F(SecondFactorTest, AnAuthenticatorWithoutACounterStaysAtZero) {
  TestPasskey key(SignatureAlgorithm::kEdDsa);
  ASSERT_TRUE(registerKey(key, 0));
  // Zero after zero is accepted more than once. The rule that a counter must rise applies only
  // when counters are in use.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(factors_->CheckPasskey(assertion(key, signInCeremony(0)), ChallengePurpose::kSignIn));
  }
}

TEST_F(SecondFactorTest, ChallengesAreBounded) {
  const std::string first = challengeFor(ChallengePurpose::kSignIn);
  // The clock does not move here, so the first challenge is lost to the number issued after it and
  // not to its age.
  for (int i = 0; i < 300; ++i) factors_->NewChallenge(ChallengePurpose::kSignIn);
  TestPasskey key(SignatureAlgorithm::kEs256);
  ASSERT_TRUE(registerKey(key, 1));
  // The counter is good and the ceremony complete, so putting back the first challenge is the only
  // cause for a refusal.
  Ceremony c = signInCeremony(2);
  c.challenge = first;  // dropped as the oldest
  EXPECT_FALSE(factors_->CheckPasskey(assertion(key, c), ChallengePurpose::kSignIn));
}

TEST_F(SecondFactorTest, RemovingAPasskeyTakesAFactor) {
  TestPasskey key(SignatureAlgorithm::kEs256);
  ASSERT_TRUE(registerKey(key, 1));
  const std::string id = key.idText();
  // Only a passkey is registered, so a typed code proves nothing here and the removal is refused.
  EXPECT_EQ(factors_->RemovePasskey(id, FactorProof{"123456", std::nullopt}).error().code(),
            ErrorCode::kPermission);
  Ceremony c = signInCeremony(2);  // a sign-in challenge does not confirm
  EXPECT_FALSE(factors_->RemovePasskey(id, FactorProof{"", assertion(key, c)}));
  EXPECT_EQ(factors_->Current().passkeys.size(), 1u);
  // Only a challenge issued to confirm is accepted for removal. The counter goes up to 3, above
  // the 1 of registration and the 2 of the refused try.
  c.challenge = challengeFor(ChallengePurpose::kConfirm);
  c.counter = 3;
  ASSERT_TRUE(factors_->RemovePasskey(id, FactorProof{"", assertion(key, c)}));
  // That was the only factor, so a second step is no longer asked for.
  EXPECT_FALSE(factors_->Required());
}

}  // namespace
}  // namespace signage
