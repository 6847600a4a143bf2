#include "signage/base/text.h"

#include <algorithm>
#include <iterator>

namespace signage {
namespace {

// A run of the simple upper-case mapping: first, first+stride, ... last map
// to the code point plus delta; the code points a stride of 2 skips keep
// themselves. Runs are sorted and never overlap.
struct UpperRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

// The simple upper-case mapping of UnicodeData.txt, as utf8proc 2.8 gives it,
// except that ß keeps itself: Unicode gives it no simple upper case, while
// utf8proc maps it to U+1E9E. Tenant rows sort by this mapping, so every
// platform carries the same table rather than its own library's idea.
constexpr UpperRun kUpperRuns[] = {
#include "signage/base/upper_table.inc"
};

}  // namespace

char32_t SimpleUpper(char32_t r) {
  const auto* it = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), r,
                                    [](char32_t c, const UpperRun& run) { return c < run.first; });
  if (it == std::begin(kUpperRuns)) return r;
  const UpperRun& run = *std::prev(it);
  if (r > run.last || (r - run.first) % static_cast<char32_t>(run.stride) != 0) return r;
  return static_cast<char32_t>(static_cast<int>(r) + run.delta);
}

void AppendRune(std::string& out, char32_t r) {
  // Writing a surrogate or a value past U+10FFFF would produce bytes that no
  // UTF-8 reader accepts; U+FFFD keeps the output valid.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t CountCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

bool IsSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s, begin);
    if (!d.valid || !IsSpace(d.rune)) break;
    begin += d.size;
  }
  // Scanning forward from begin keeps the decoding identical to the one a
  // reader of the text sees; a backward scan could split an invalid sequence
  // differently.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += d.size;
    if (!d.valid || !IsSpace(d.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      AppendRune(out, SimpleUpper(d.rune));
    } else {
      out.push_back(s[i]);
    }
    i += d.size;
  }
  return out;
}

}  // namespace signage
