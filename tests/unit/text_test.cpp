#include "signage/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace signage {
namespace {

TEST(AppendRuneTest, EncodesEachLengthAndReplacesNonScalars) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  const Case kCases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates are not scalar values
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},  // past the last code point
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "rune=U+" << std::hex << static_cast<uint32_t>(c.rune));
    std::string out = "x";
    AppendRune(out, c.rune);
    // Appended, not "x" + want: GCC 12 reports a false overlap (its bug
    // 105651) in the insert that operator+ inlines, in the Windows build.
    std::string want = "x";
    want += c.want;
    EXPECT_EQ(out, want);
  }
}

TEST(AppendRuneTest, RoundTripsEveryScalarThroughDecodeRune) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s, 0);
    ASSERT_TRUE(d.valid) << std::hex << static_cast<uint32_t>(r);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(static_cast<std::size_t>(d.size), s.size());
  }
}

TEST(CountCodePointsTest, CountsCodePointsAndEachInvalidByte) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  const Case kCases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},  // été
      {"\xE2\x80\x93", 1},       // en dash
      {"\xF0\x9F\x8F\xA2", 1},   // a four-byte emoji
      {"\xFF", 1},               // never valid
      {"\xC3", 1},               // truncated sequence
      {"\xE2\x80", 2},           // truncated: each byte is one unit
      {"\xC0\xAF", 2},           // overlong '/'
      {"\xED\xA0\x80", 3},       // encoded surrogate
      {"\xF4\x90\x80\x80", 4},   // past U+10FFFF
      {"a\x80z", 3},             // stray continuation byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "text=\"" << c.text << "\"");
    EXPECT_EQ(CountCodePoints(c.text), c.want);
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Lobby  ", "Lobby"},
      {"Suite  100", "Suite  100"},                                // inner space stays
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                      // U+0085 U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000 U+200A, U+2028 U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // U+202F, U+205F U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is U+FEFF
      {"\x1Cx", "\x1Cx"},                                          // nor U+001C
      {" \xFF ", "\xFF"},                                          // invalid bytes are not space
      {" \xC2", "\xC2"},                                           // truncated U+00A0 is kept
      {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},  // U+3000 then a stray byte: not at the end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "text=\"" << c.text << "\"");
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

TEST(ToUpperTest, MapsSimpleUpperCaseOneToOne) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", ""},
      {"acme co. 12-b", "ACME CO. 12-B"},
      {"été", "ÉTÉ"},
      {"straße", "STRAßE"},  // ß has no simple upper case: not SS, not ẞ
      {"ẞ", "ẞ"},
      {"αβς", "ΑΒΣ"},
      {"ᾳ", "ᾼ"},  // simple form, not the full form ΑΙ
      {"мир", "МИР"},
      {"ǆ", "Ǆ"},  // the upper case, not the titlecase ǅ
      {"ǅ", "Ǆ"},
      {"ﬁ", "ﬁ"},  // the ligature has only a full upper case, FI
      {"日本", "日本"},
      {"𐐨", "𐐀"},                          // Deseret: four bytes each
      {"a\xFFz\xC3", "A\xFFZ\xC3"},        // invalid bytes pass through
      {"\xED\xA0\x80x", "\xED\xA0\x80X"},  // so does an encoded surrogate
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "text=\"" << c.text << "\"");
    EXPECT_EQ(ToUpper(c.text), c.want);
  }
}

}  // namespace
}  // namespace signage
