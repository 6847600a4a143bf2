// Authenticator codes: the RFC 6238 SHA-1 vectors in eight digits and their
// six-digit cut, the window of one step either side, the step once used,
// base32 and the otpauth URI.
#include "signage/server/totp.h"

#include <gtest/gtest.h>

#include "signage/base/base64.h"

namespace signage {
namespace {

// These are the raw 20 key bytes, as hotpCode and matchTotp take them. The base32 form appears in
// the encoding test below.
constexpr std::string_view kRfcSecret = "12345678901234567890";

TEST(TotpTest, Rfc6238Sha1Vectors) {
  struct Case {
    int64_t unix_seconds;
    std::string_view eight;
  };
  // 1111111109 and 1111111111 lie two seconds apart but on either side of a step boundary: divided
  // by 30 they give 37037036 and 37037037, hence different codes.
  const Case kCases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "t=" << c.unix_seconds);
    const int64_t step = totpStep(Time::FromUnix(c.unix_seconds));
    EXPECT_EQ(step, c.unix_seconds / 30);
    Result<std::string> eight = hotpCode(kRfcSecret, static_cast<uint64_t>(step), 8);
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(*eight, c.eight);
    // Six digits are the same number modulo 10^6: the last six.
    Result<std::string> six = hotpCode(kRfcSecret, static_cast<uint64_t>(step), 6);
    ASSERT_TRUE(six.has_value());
    // The code is text, so a leading zero counts: 07081804 is cut to 081804, not 81804.
    EXPECT_EQ(*six, c.eight.substr(2));
  }
}

// matchTotp returns the step that matched, not just a yes, and refuses any step not above
// last_step. Passing the returned step back as last_step is what makes a code work once. Here -1
// stands for no step used yet.
TEST(TotpTest, AcceptsOneStepEitherSideAndNeverAStepTwice) {
  const int64_t now = totpStep(Time::FromUnix(1111111111));
  auto code = [&](int64_t step) { return *hotpCode(kRfcSecret, static_cast<uint64_t>(step), 6); };
  struct Case {
    std::string name;
    std::string code;
    int64_t last_step;
    std::optional<int64_t> want;
  };
  // With now = 37037037 already used, the code of 37037036 is refused although it lies in the
  // window, while that of 37037038 still matches.
  const Case kCases[] = {
      {"current", code(now), -1, now},
      {"previous", code(now - 1), -1, now - 1},
      {"next", code(now + 1), -1, now + 1},
      {"two back", code(now - 2), -1, std::nullopt},
      {"two ahead", code(now + 2), -1, std::nullopt},
      {"current, already used", code(now), now, std::nullopt},
      {"previous after current was used", code(now - 1), now, std::nullopt},
      {"next after current was used", code(now + 1), now, now + 1},
      {"five digits", code(now).substr(1), -1, std::nullopt},
      {"letters", "12a456", -1, std::nullopt},
      {"empty", "", -1, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchTotp(kRfcSecret, c.code, now, c.last_step), c.want);
  }
}

TEST(TotpTest, Base32AndUri) {
  EXPECT_EQ(base32Encode(""), "");
  // The output has no '=' padding: the 8 bits of "f" fill two 5-bit characters, the second
  // completed with zero bits.
  EXPECT_EQ(base32Encode("f"), "MY");
  EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(base32Encode(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(base32Decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), std::string(kRfcSecret));
  EXPECT_EQ(base32Decode("MZXW6YTBOI"), std::string("foobar"));
  EXPECT_FALSE(base32Decode("mzxw").has_value());
  EXPECT_EQ(otpauthUri("Directory", "ann lee", "ABC"),
            "otpauth://totp/Directory:ann%20lee?secret=ABC&issuer=Directory&algorithm=SHA1&"
            "digits=6&period=30");
}

TEST(TotpTest, Base64Forms) {
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // The bytes fb ff split into the 6-bit values 62, 63 and 60, which covers both characters that
  // differ from plain base64.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlDecode("-_8"), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(base64UrlDecode("Zm9vYg"), std::optional<std::string>("foob"));
  EXPECT_FALSE(base64UrlDecode("Zm9vYg==").has_value());  // no padding
  // The last character of "Zm9vYg" carries four unused bits that must be zero; 'h' sets the lowest
  // of them.
  EXPECT_FALSE(base64UrlDecode("Zm9vYh").has_value());    // stray bits
  // One character holds 6 bits, too few for a byte.
  EXPECT_FALSE(base64UrlDecode("Z").has_value());
}

}  // namespace
}  // namespace signage
