#include "signage/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "signage/text.h"

namespace signage {
namespace {

using json_detail::Kind;
using json_detail::ValueOps;

// Deeper input fails; our own records nest about eight levels.
constexpr std::size_t kMaxDepth = 64;

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Bytes that a string carries through unchanged: printable ASCII (and DEL)
// other than the quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// True when none of the eight bytes in x needs attention: no control, quote,
// backslash, <, >, & or byte of a multi-byte sequence.
inline bool allPlain(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  constexpr uint64_t k80 = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  const uint64_t special = ((x - k01 * 0x20) & ~x & k80) | (x & k80) | has_zero(x ^ (k01 * '"')) |
                           has_zero(x ^ (k01 * '\\')) | has_zero(x ^ (k01 * '<')) |
                           has_zero(x ^ (k01 * '>')) | has_zero(x ^ (k01 * '&'));
  return special == 0;
}

}  // namespace

using json_detail::kMaxEscapedPerByte;

char* json_detail::EscapeString(char* d, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const std::size_t n = s.size();
  *d++ = '"';
  std::size_t i = 0;
  while (i < n) {
    for (uint64_t x; i + 8 <= n; i += 8, d += 8) {
      std::memcpy(&x, p + i, 8);
      if (!allPlain(x)) break;
      std::memcpy(d, &x, 8);
    }
    while (i < n && kPlain[static_cast<unsigned char>(p[i])]) *d++ = p[i++];
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(s, i);
      const char* out = p + i;
      std::size_t len = static_cast<std::size_t>(r.size);
      if (!r.valid) {
        out = kReplacementUtf8;
        len = 3;
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out = r.rune == 0x2028 ? "\\u2028" : "\\u2029";
        len = 6;
      }
      std::memcpy(d, out, len);
      d += len;
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '"':
        *d++ = '"';
        break;
      case '\\':
        *d++ = '\\';
        break;
      case '\b':
        *d++ = 'b';
        break;
      case '\f':
        *d++ = 'f';
        break;
      case '\n':
        *d++ = 'n';
        break;
      case '\r':
        *d++ = 'r';
        break;
      case '\t':
        *d++ = 't';
        break;
      default:
        std::memcpy(d, "u00", 3);
        d[3] = kHex[c >> 4];
        d[4] = kHex[c & 15];
        d += 5;
    }
    ++i;
  }
  *d++ = '"';
  return d;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize(old + kMaxEscapedPerByte * s.size() + 2);
  char* end = json_detail::EscapeString(out.data() + old, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// Room that formatNumber needs: "-0.00000" and 17 digits at the most.
constexpr std::size_t kMaxNumberText = 32;

// Writes finite v at d as AppendJsonNumber describes; returns the end.
char* formatNumber(char* d, double v) {
  // The shortest digits that read back as v, as [-]d[.ddd]e±XX.
  char buf[kMaxNumberText];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::size_t len = static_cast<std::size_t>(end - buf);
    // No leading zero in a two-digit exponent: e-07 becomes e-7.
    if (buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    std::memcpy(d, buf, len);
    return d + len;
  }
  const char* p = buf;
  if (*p == '-') *d++ = *p++;
  const char* e = std::find(p, static_cast<const char*>(end), 'e');
  char digits[20];
  std::size_t n = 0;
  digits[n++] = *p;
  for (const char* q = p + 2; q < e; ++q) digits[n++] = *q;
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  if (exp < 0) {
    const std::size_t zeros = static_cast<std::size_t>(-exp - 1);
    *d++ = '0';
    *d++ = '.';
    std::memset(d, '0', zeros);
    d += zeros;
    std::memcpy(d, digits, n);
    return d + n;
  }
  const std::size_t whole = static_cast<std::size_t>(exp) + 1;  // digits before the point
  if (n <= whole) {
    std::memcpy(d, digits, n);
    std::memset(d + n, '0', whole - n);
    return d + whole;
  }
  std::memcpy(d, digits, whole);
  d += whole;
  *d++ = '.';
  std::memcpy(d, digits + whole, n - whole);
  return d + (n - whole);
}

}  // namespace

void AppendJsonNumber(std::string& out, double v) {
  char buf[kMaxNumberText];
  out.append(buf, formatNumber(buf, v));
}

// ---- JsonWriter ----------------------------------------------------------

void JsonWriter::grow(std::size_t n) {
  // Doubling keeps appends amortised constant; resize fills the new room,
  // which is cheaper than a capacity check on every byte.
  buf_.resize(std::max({len_ + n, 2 * buf_.size(), std::size_t{256}}));
}

void JsonWriter::lineBreak(std::size_t depth) {
  const std::size_t n = 1 + depth * indent_.size();
  if (line_.size() < n) {
    if (line_.empty()) line_ = "\n";
    while (line_.size() < n) line_ += indent_;
  }
  put(std::string_view(line_).substr(0, n));
}

void JsonWriter::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

void JsonWriter::Key(std::string_view key) {
  separate();
  char* d = room(kMaxEscapedPerByte * key.size() + 4);
  char* end = json_detail::EscapeString(d, key);
  *end++ = ':';
  if (indented_) *end++ = ' ';
  len_ += static_cast<std::size_t>(end - d);
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  char* d = room(kMaxEscapedPerByte * s.size() + 2);
  len_ += static_cast<std::size_t>(json_detail::EscapeString(d, s) - d);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char* d = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - d);
}

void JsonWriter::Number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    fail(Error::InvalidArgument("cannot write a number that is not finite"));
    put('0');
    return;
  }
  char* d = room(kMaxNumberText);
  len_ += static_cast<std::size_t>(formatNumber(d, v) - d);
}

void JsonWriter::TimeValue(const Time& t) {
  beforeValue();
  Result<std::string> text = FormatTime(t);
  if (!text) {
    fail(text.error());
    put("null");
    return;
  }
  put('"');
  put(*text);
  put('"');
}

Result<std::string> JsonWriter::Finish() && {
  if (failed_) return error_;
  buf_.resize(len_);
  return std::move(buf_);
}

// ---- Field tables --------------------------------------------------------

namespace {

// Upper-cases ASCII letters; other bytes stay, so they never match a key.
std::string foldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

JsonRecord::JsonRecord(std::vector<JsonFieldDesc> fields, WriteFieldsFn write_fields)
    : fields_(std::move(fields)), write_fields_(write_fields) {
  for (const JsonFieldDesc& f : fields_) {
    folded_.push_back(foldCase(f.key));
    std::string quoted;
    AppendJsonString(quoted, f.key);
    quoted_.push_back(quoted + ":");
  }
}

const JsonFieldDesc* JsonRecord::Find(std::string_view name) const {
  for (const JsonFieldDesc& f : fields_) {
    if (f.key == name) return &f;
  }
  const std::string folded = foldCase(name);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (folded_[i] == folded) return &fields_[i];
  }
  return nullptr;
}

// ---- Reading -------------------------------------------------------------

namespace {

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
