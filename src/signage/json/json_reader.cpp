#include "signage/json/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signage/base/text.h"

namespace signage {
namespace {

using json_detail::Kind;
using json_detail::ValueOps;

// Deeper input fails; our own records nest about eight levels.
constexpr std::size_t kMaxDepth = 64;

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

using boost::json::error_code;
using boost::json::string_view;

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "text";
    case Kind::kInt:
      return "integer";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "flag";
    case Kind::kTime:
      return "time";
    case Kind::kRecord:
      return "record";
    case Kind::kOptional:
      return "optional";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "value";
}

// Copies s into out with each byte that is not valid UTF-8 replaced by U+FFFD.
void assignSanitized(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) break;
    i += d.size;
  }
  if (i == s.size()) {
    out.assign(s.data(), s.size());
    return;
  }
  out.assign(s.data(), i);
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.data() + i, d.size);
    } else {
      out += kReplacementUtf8;
    }
    i += d.size;
  }
}

// For messages: at most 40 bytes of a JSON number or member name.
std::string excerpt(std::string_view s) {
  std::string out;
  assignSanitized(out, s.substr(0, 40));
  if (s.size() > 40) out += "...";
  return out;
}

// Reads a JSON number's text as the nearest double. Fails only when its
// magnitude exceeds the double range; one too small becomes a signed zero.
bool parseDouble(std::string_view text, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc()) return ptr == last;
  if (ec != std::errc::result_out_of_range) return false;
  // The decimal exponent of the leading digit tells underflow from overflow.
  const bool negative = text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  int64_t magnitude = 0;
  bool seen_digit = false;
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
    } else if (!after_point) {
      if (seen_digit) {
        ++magnitude;
      } else if (text[i] != '0') {
        seen_digit = true;
      }
    } else if (!seen_digit) {
      --magnitude;
      seen_digit = text[i] != '0';
    }
  }
  if (!seen_digit) {  // 0e999 is zero, whatever the exponent
    out = negative ? -0.0 : 0.0;
    return true;
  }
  if (i < text.size()) {
    ++i;
    const bool exp_negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    int64_t exp = 0;
    for (; i < text.size() && exp < 1000000; ++i) exp = exp * 10 + (text[i] - '0');
    magnitude += exp_negative ? -exp : exp;
  }
  if (magnitude >= 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Handler(void* target, const ValueOps* ops, const ReadOptions* options)
      : root_{target, ops, {}}, options_(*options) {}

  const std::optional<Error>& error() const { return error_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    Slot s = take();
    if (s.ops == nullptr) {
      frames_.push_back({Frame::kSkip, nullptr, nullptr, s.key, nullptr});
      return true;
    }
    engage(s);
    if (s.ops->kind == Kind::kRecord) {
      frames_.push_back({Frame::kRecord, s.target, s.ops, s.key, &s.ops->record()});
      return true;
    }
    if (s.ops->kind == Kind::kMap) {
      frames_.push_back({Frame::kMap, s.target, s.ops, s.key, nullptr});
      return true;
    }
    return mismatch(ec, "object", s);
  }

  bool on_object_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(error_code& ec) {
    Slot s = take();
    if (s.ops == nullptr) {
      frames_.push_back({Frame::kSkip, nullptr, nullptr, s.key, nullptr});
      return true;
    }
    engage(s);
    if (s.ops->kind != Kind::kList) return mismatch(ec, "array", s);
    // A list read again replaces the earlier one.
    s.ops->reset(s.target);
    frames_.push_back({Frame::kList, s.target, s.ops, s.key, nullptr});
    return true;
  }

  bool on_array_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(string_view part, std::size_t, error_code& ec) {
    const std::string_view key = whole(part);
    const Frame& f = frames_.back();
    bool ok = true;
    if (f.type == Frame::kRecord) {
      if (const JsonFieldDesc* d = f.record->Find(key)) {
        pending_ = {d->Member(f.target), d->ops, d->key};
      } else if (options_.refuse_unknown) {
        ok = fail(ec, "unknown field \"" + excerpt(key) + "\"");
      } else {
        pending_ = {};
      }
    } else if (f.type == Frame::kMap) {
      assignSanitized(scratch_, key);
      pending_ = {f.ops->put(f.target, scratch_), f.ops->inner, f.key};
    }
    text_.clear();
    return ok;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(string_view part, std::size_t, error_code& ec) {
    const std::string_view str = whole(part);
    Slot s = take();
    bool ok = true;
    if (s.ops != nullptr) {
      engage(s);
      if (s.ops->kind == Kind::kString) {
        assignSanitized(*static_cast<std::string*>(s.target), str);
      } else if (s.ops->kind == Kind::kTime) {
        assignSanitized(scratch_, str);
        Result<Time> t = ParseTime(scratch_);
        if (t) {
          *static_cast<Time*>(s.target) = *t;
        } else {
          ok = fail(ec, where(s) + ": " + t.error().message());
        }
      } else {
        ok = mismatch(ec, "string", s);
      }
    }
    text_.clear();
    return ok;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, string_view s, error_code& ec) { return number(ec, s, &v); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return number(ec, s, nullptr); }
  bool on_double(double, string_view s, error_code& ec) { return number(ec, s, nullptr); }

  bool on_bool(bool b, error_code& ec) {
    Slot s = take();
    if (s.ops == nullptr) return true;
    engage(s);
    if (s.ops->kind != Kind::kBool) return mismatch(ec, "boolean", s);
    *static_cast<bool*>(s.target) = b;
    return true;
  }

  bool on_null(error_code&) {
    Slot s = take();
    if (s.ops == nullptr) return true;
    switch (s.ops->kind) {
      case Kind::kOptional:
      case Kind::kList:
      case Kind::kMap:
        s.ops->reset(s.target);
        break;
      default:  // scalars, times and records keep their value
        break;
    }
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // Where the next value goes; ops == nullptr means the value is skipped.
  struct Slot {
    void* target = nullptr;
    const ValueOps* ops = nullptr;
    std::string_view key;  // the field's key, for messages; empty at the top
  };
  struct Frame {
    enum Type { kRecord, kMap, kList, kSkip } type;
    void* target;
    const ValueOps* ops;
    std::string_view key;
    const JsonRecord* record;
  };

  // The slot of the value that starts now.
  Slot take() {
    if (frames_.empty()) return root_;
    const Frame& f = frames_.back();
    switch (f.type) {
      case Frame::kList:
        return {f.ops->append(f.target), f.ops->inner, f.key};
      case Frame::kSkip:
        return {};
      default:
        return std::exchange(pending_, Slot{});
    }
  }

  // A value other than null makes an optional present.
  static void engage(Slot& s) {
    while (s.ops->kind == Kind::kOptional) {
      s.target = s.ops->emplace(s.target);
      s.ops = s.ops->inner;
    }
  }

  std::string_view whole(string_view last) {
    if (text_.empty()) return {last.data(), last.size()};
    text_.append(last.data(), last.size());
    return text_;
  }

  bool number(error_code& ec, string_view last, const int64_t* exact) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      text = number_;
    }
    Slot s = take();
    bool ok = true;
    if (s.ops != nullptr) {
      engage(s);
      if (s.ops->kind == Kind::kInt) {
        if (exact != nullptr) {
          *static_cast<int64_t*>(s.target) = *exact;
        } else if (text.find_first_of(".eE") != std::string_view::npos) {
          ok = fail(ec, "cannot read number " + excerpt(text) + " into integer " + where(s));
        } else {
          ok = fail(ec, "number " + excerpt(text) + " out of range for integer " + where(s));
        }
      } else if (s.ops->kind == Kind::kNumber) {
        if (!parseDouble(text, *static_cast<double*>(s.target))) {
          ok = fail(ec, "number " + excerpt(text) + " out of range for " + where(s));
        }
      } else {
        ok = mismatch(ec, "number", s);
      }
    }
    number_.clear();
    return ok;
  }

  static std::string where(const Slot& s) {
    if (s.key.empty()) return "value";
    return "field \"" + std::string(s.key) + "\"";
  }

  bool mismatch(error_code& ec, const char* json_kind, const Slot& s) {
    return fail(ec, std::string("cannot read ") + json_kind + " into " + kindName(s.ops->kind) +
                        " " + where(s));
  }

  bool fail(error_code& ec, std::string message) {
    error_ = Error::InvalidArgument(std::move(message));
    ec = boost::json::error::exception;
    return false;
  }

  const Slot root_;
  const ReadOptions& options_;
  std::vector<Frame> frames_;
  Slot pending_;         // set by a key in a record or map frame
  std::string text_;     // a string or key that arrives in parts
  std::string number_;   // a number that arrives in parts
  std::string scratch_;  // a sanitized key or time text
  std::optional<Error> error_;
};

// The UTF-16 unit of the four hex digits at text[i], or -1 when there are
// not four.
int hexUnit(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Boost.JSON refuses the escape of a lone UTF-16 surrogate, which browsers
// write (JSON.stringify keeps a lone surrogate as such an escape). Like a bad
// UTF-8 byte it should read as U+FFFD, so each one is rewritten as "\ufffd"
// before parsing: the same length, so offsets into the text stay true. A
// backslash outside a string is a syntax error whether rewritten or not.
// Returns text itself when it holds none, else a copy made in `copy`.
std::string_view replaceLoneSurrogates(std::string_view text, std::string& copy) {
  bool copied = false;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    if (text[i + 1] != 'u') {
      i += 2;  // a two-character escape, "\\" among them
      continue;
    }
    const int unit = hexUnit(text, i + 2);
    if (unit < 0) {  // malformed; the parser says so
      i += 2;
      continue;
    }
    bool lone = isLowSurrogate(unit);
    if (isHighSurrogate(unit)) {
      const bool escape_follows = text.substr(i + 6, 2) == "\\u";
      if (escape_follows && isLowSurrogate(hexUnit(text, i + 8))) {
        i += 12;  // a valid pair
        continue;
      }
      lone = true;
    }
    if (lone) {
      if (!copied) {
        copy.assign(text.data(), text.size());
        copied = true;
      }
      copy.replace(i + 2, 4, "fffd");
    }
    i += 6;
  }
  return copied ? std::string_view(copy) : text;
}

}  // namespace

namespace json_detail {

Result<std::size_t> ReadValue(std::string_view text, void* target, const ValueOps& ops,
                              const ReadOptions& options) {
  boost::json::parse_options po;
  po.max_depth = kMaxDepth;
  po.allow_invalid_utf8 = true;
  boost::json::basic_parser<Handler> parser(po, target, &ops, &options);
  std::string rewritten;
  text = replaceLoneSurrogates(text, rewritten);
  error_code ec;
  const std::size_t end = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) return end;
  if (parser.handler().error()) return *parser.handler().error();
  if (ec == boost::json::error::incomplete) {
    return Error::InvalidArgument("unexpected end of JSON input");
  }
  if (ec == boost::json::error::too_deep) {
    return Error::InvalidArgument("JSON nested deeper than " + std::to_string(kMaxDepth) +
                                  " levels");
  }
  if (ec == boost::json::error::exponent_overflow) {
    return Error::InvalidArgument("number out of range");
  }
  return Error::InvalidArgument("malformed JSON: " + ec.message());
}

}  // namespace json_detail

}  // namespace signage
