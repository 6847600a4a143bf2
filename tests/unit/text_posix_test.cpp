// The Unicode tables the program carries, checked on the Linux build against
// utf8proc over every code point. The Windows build carries the same tables
// and leaves this file out, since it ships no utf8proc.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>

#include "signage/base/text.h"

namespace signage {
namespace {

// Unicode's White_Space property is Zs, Zl and Zp plus the controls U+0009 to
// U+000D and U+0085 (PropList.txt). utf8proc has no White_Space property, but
// it has the general categories, so the set is derived from them here and
// IsSpace must agree with it on every code point. A Unicode update that adds a
// space separator will show up here when utf8proc is upgraded.
TEST(IsSpaceTest, AgreesWithUnicodeWhiteSpaceDerivedFromUtf8proc) {
  int spaces = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
    const bool white = cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
                       cat == UTF8PROC_CATEGORY_ZP || (r >= 0x09 && r <= 0x0D) || r == 0x85;
    ASSERT_EQ(IsSpace(r), white) << "U+" << std::hex << static_cast<uint32_t>(r);
    spaces += white;
  }
  // Guards the derivation itself: Unicode has had exactly 25 since 4.1.
  EXPECT_EQ(spaces, 25);
}

// The carried upper-case table (tools/gen-upper.sh) must be utf8proc's simple
// upper-case mapping on every code point, except ß, which keeps itself.
TEST(SimpleUpperTest, AgreesWithUtf8procOnEveryCodePointButSharpS) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t want =
        r == 0xDF ? r : static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
    ASSERT_EQ(SimpleUpper(r), want) << "U+" << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace signage
