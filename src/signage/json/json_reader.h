// Reading JSON text into records: a handler on Boost.JSON's basic_parser
// fills the target through its field tables (json_record.h) as the text
// streams past, with no document built in between.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "signage/base/result.h"
#include "signage/json/json_record.h"

namespace signage {

struct ReadOptions {
  bool refuse_unknown = false;  // a member that matches no field fails the read
  bool allow_trailing = false;  // ReadJson ignores anything after the value
};

namespace json_detail {

Result<std::size_t> ReadValue(std::string_view text, void* target, const ValueOps& ops,
                              const ReadOptions& options);

}  // namespace json_detail

// Reads the one JSON value at the start of text (after any white space) into
// out, and returns the offset just past that value and the white space after
// it: the result equals text.size() exactly when nothing else follows. Does
// not look at what follows. Members are matched to fields by exact key, then
// ignoring letter case; unknown members are skipped unless
// options.refuse_unknown; a later duplicate is applied over the earlier one;
// null leaves a text, integer, number, flag, time or record as it was and
// makes an optional, list or map absent or empty; a top-level null changes
// nothing. Texts and member names read each byte that is not valid UTF-8,
// and each escape of a lone UTF-16 surrogate ("\ud800" alone, a low one
// alone, a high one not followed by a low one), as U+FFFD; an escaped pair
// reads as the character it encodes.
// Fails with kInvalidArgument describing the first problem: malformed
// or incomplete JSON, nesting deeper than 64, a value of the wrong kind, an
// integer with fraction or exponent or beyond 64 bits, a number beyond the
// double range, a time that is not RFC 3339, a refused unknown member. On
// failure out may be partly filled.
template <class T>
Result<std::size_t> ReadJsonValue(std::string_view text, T& out, ReadOptions options = {}) {
  return json_detail::ReadValue(text, &out, json_detail::OpsFor<T>::value, options);
}

// Reads text, which must hold one JSON value and nothing else but white space
// (anything at all unless options.allow_trailing), into out as ReadJsonValue.
template <class T>
Status ReadJson(std::string_view text, T& out, ReadOptions options = {}) {
  Result<std::size_t> end = ReadJsonValue(text, out, options);
  if (!end) return end.error();
  if (*end != text.size() && !options.allow_trailing) {
    return Error::InvalidArgument("unexpected content after JSON value");
  }
  return {};
}

}  // namespace signage
