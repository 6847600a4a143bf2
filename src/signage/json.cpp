#include "signage/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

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

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune d = DecodeRune(s, i);
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(p + start, i - start);
      if (!d.valid) {
        out += kReplacementUtf8;
      } else {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      }
      i += d.size;
      start = i;
      continue;
    }
    out.append(p + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    start = ++i;
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, double v) {
  // The shortest digits that read back as v, as d.ddde±XX.
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t len = static_cast<std::size_t>(end - buf);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form without a leading zero in a two-digit exponent: e-07 → e-7.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return;
  }
  const std::string_view text(buf, len);
  std::size_t i = 0;
  if (text[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits(1, text[i]);
  if (text[i + 1] == '.') digits.append(text.substr(i + 2, e - (i + 2)));
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + len, exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
}

// ---- JsonWriter ----------------------------------------------------------

void JsonWriter::lineBreak(std::size_t depth) {
  out_.push_back('\n');
  for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
}

void JsonWriter::separate() {
  if (has_items_.back()) {
    out_.push_back(',');
  } else {
    has_items_.back() = true;
  }
  if (indented_) lineBreak(has_items_.size());
}

void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (!has_items_.empty()) {
    separate();
  }
}

void JsonWriter::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
}

void JsonWriter::EndObject() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && indented_) lineBreak(has_items_.size());
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::EndArray() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && indented_) lineBreak(has_items_.size());
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  separate();
  AppendJsonString(out_, key);
  if (indented_) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void JsonWriter::Number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    fail(Error::InvalidArgument("cannot write a number that is not finite"));
    out_.push_back('0');
    return;
  }
  AppendJsonNumber(out_, v);
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::TimeValue(const Time& t) {
  beforeValue();
  Result<std::string> text = FormatTime(t);
  if (!text) {
    fail(text.error());
    out_ += "null";
    return;
  }
  out_.push_back('"');
  out_ += *text;
  out_.push_back('"');
}

Result<std::string> JsonWriter::Finish() && {
  if (failed_) return error_;
  return std::move(out_);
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

JsonRecord::JsonRecord(std::vector<JsonFieldDesc> fields) : fields_(std::move(fields)) {
  folded_.reserve(fields_.size());
  for (const JsonFieldDesc& f : fields_) folded_.push_back(foldCase(f.key));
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

// ---- Writing records -----------------------------------------------------

namespace json_detail {

void WriteValue(JsonWriter& w, const void* v, const ValueOps& ops) {
  switch (ops.kind) {
    case Kind::kString:
      w.String(*static_cast<const std::string*>(v));
      return;
    case Kind::kInt:
      w.Int(*static_cast<const int64_t*>(v));
      return;
    case Kind::kNumber:
      w.Number(*static_cast<const double*>(v));
      return;
    case Kind::kBool:
      w.Bool(*static_cast<const bool*>(v));
      return;
    case Kind::kTime:
      w.TimeValue(*static_cast<const Time*>(v));
      return;
    case Kind::kRecord:
      w.BeginObject();
      for (const JsonFieldDesc& f : ops.record().fields()) {
        const void* member = f.Member(v);
        if (f.omit_when_absent && f.ops->kind == Kind::kOptional && f.ops->get(member) == nullptr) {
          continue;
        }
        w.Key(f.key);
        WriteValue(w, member, *f.ops);
      }
      w.EndObject();
      return;
    case Kind::kOptional:
      if (const void* inner = ops.get(v)) {
        WriteValue(w, inner, *ops.inner);
      } else {
        w.Null();
      }
      return;
    case Kind::kList: {
      w.BeginArray();
      const std::size_t n = ops.size(v);
      for (std::size_t i = 0; i < n; ++i) WriteValue(w, ops.element(v, i), *ops.inner);
      w.EndArray();
      return;
    }
    case Kind::kMap: {
      struct Ctx {
        JsonWriter* w;
        const ValueOps* inner;
      } ctx{&w, ops.inner};
      w.BeginObject();
      ops.each(v, &ctx, [](void* c, std::string_view key, const void* value) {
        Ctx& x = *static_cast<Ctx*>(c);
        x.w->Key(key);
        WriteValue(*x.w, value, *x.inner);
      });
      w.EndObject();
      return;
    }
  }
}

}  // namespace json_detail

// ---- Reading -------------------------------------------------------------

namespace {

using boost::json::error_code;
using boost::json::string_view;

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kString: return "text";
    case Kind::kInt: return "integer";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "flag";
    case Kind::kTime: return "time";
    case Kind::kRecord: return "record";
    case Kind::kOptional: return "optional";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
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
  Slot pending_;          // set by a key in a record or map frame
  std::string text_;      // a string or key that arrives in parts
  std::string number_;    // a number that arrives in parts
  std::string scratch_;   // a sanitized key or time text
  std::optional<Error> error_;
};

}  // namespace

namespace json_detail {

Result<std::size_t> ReadValue(std::string_view text, void* target, const ValueOps& ops,
                              const ReadOptions& options) {
  boost::json::parse_options po;
  po.max_depth = kMaxDepth;
  po.allow_invalid_utf8 = true;
  boost::json::basic_parser<Handler> parser(po, target, &ops, &options);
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
