// The JSON forms of records: a streaming writer with our byte-exact output
// rules, a reader that fills records straight from Boost.JSON's basic_parser,
// and the field tables that drive both.
//
// A record takes part by having a field table: a specialisation of
// JsonRecordOf<T>() that lists its JSON keys in writing order, each bound to a
// data member. The tables of the records in model.h live in model.cpp; a module
// with request or reply structs of its own defines their tables in its own
// .cpp, inside namespace signage:
//
//   struct LoginRequest { std::string username, password; };
//   template <> const JsonRecord& JsonRecordOf<LoginRequest>() {
//     static const JsonRecord r = MakeJsonRecord<LoginRequest>(
//         JsonField<&LoginRequest::username>{"username"},
//         JsonField<&LoginRequest::password>{"password"});
//     return r;
//   }
//
// Member types: std::string (text), int64_t (integer), double (number), bool
// (flag), Time, a record with a table, and std::optional<V>, std::vector<V>
// and std::map<std::string, V> of any of these. An absent optional is written
// null unless its field says kOmitWhenAbsent; a map is written as an object
// with its keys in ascending byte order. Keys in tables must be ASCII. Any
// other member type is taken for a record, so a missing table fails to link.
// JsonBase<B>{} in a table puts the fields of base record B in its place.
//
// Stateless apart from the tables, which are built once on first use; every
// function may be called from any thread. A JsonWriter is a plain value owned
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "signage/model.h"
#include "signage/result.h"
#include "signage/time.h"

namespace signage {

// Appends JSON text to a string, either compact (no white space between
// tokens) or indented: every member and element on a line of its own, indented
// by one copy of the indent text per level, "key": value, empty containers as
// [] and {} on their member's line, no line feed after the last bracket.
//
// The caller emits a well-formed sequence (a Key before each member value, one
// top-level value, balanced Begin/End); the writer does not check it. Writing
// a time outside the years 0 to 9999 or a number that is not finite fails the
// whole write: the first such error is kept and returned by Finish.
class JsonWriter {
 public:
  // A compact writer.
  JsonWriter() = default;
  // An indented writer; an empty indent still puts every member on its own line.
  explicit JsonWriter(std::string_view indent) : indent_(indent), indented_(true) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // Starts an object member; the next value written is its value.
  void Key(std::string_view key);
  // As Key, for a key already written as a JSON string with its colon
  // ("id":), which saves escaping a constant key on every write.
  void QuotedKey(std::string_view quoted_with_colon) {
    separate();
    put(quoted_with_colon);
    if (indented_) put(' ');
    after_key_ = true;
  }

  void String(std::string_view s);
  void Int(int64_t v);
  void Number(double v);
  void Bool(bool v) {
    beforeValue();
    put(v ? std::string_view("true") : std::string_view("false"));
  }
  void Null() {
    beforeValue();
    put("null");
  }
  void TimeValue(const Time& t);

  bool ok() const { return !failed_; }
  // The text written, or the first error (kInvalidArgument).
  Result<std::string> Finish() &&;

 private:
  // Room for n more bytes at the end; returns where they go.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void lineBreak(std::size_t depth);
  // Before a member or an element: the comma, and in the indented layout the
  // line break and indentation.
  void separate() {
    if (has_items_.back()) {
      put(',');
    } else {
      has_items_.back() = 1;
    }
    if (indented_) lineBreak(has_items_.size());
  }
  void beforeValue() {
    if (after_key_) {
      after_key_ = false;
    } else if (!has_items_.empty()) {
      separate();
    }
  }
  void open(char bracket) {
    beforeValue();
    put(bracket);
    has_items_.push_back(0);
  }
  void close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items && indented_) lineBreak(has_items_.size());
    put(bracket);
  }
  void fail(Error e);

  std::string buf_;  // sized to its capacity; the text is its first len_ bytes
  std::size_t len_ = 0;
  std::string indent_;
  std::string line_;  // a line feed and the indentation of the deepest level so far
  bool indented_ = false;
  bool after_key_ = false;
  std::string has_items_;  // one flag byte per open container
  bool failed_ = false;
  Error error_;
};

// Appends s as a quoted JSON string under the writer's escaping rules: the
// quote and backslash escaped with a backslash, \b \f \n \r \t, other
// controls as \u00xx, < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, each invalid UTF-8 byte as U+FFFD, all else as
// literal UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back as v (finite): fixed
// notation, or exponent form (1e-7, 1.5e+21) when |v| < 1e-6 or >= 1e21.
void AppendJsonNumber(std::string& out, double v);

struct ReadOptions {
  bool refuse_unknown = false;  // a member that matches no field fails the read
  bool allow_trailing = false;  // ReadJson ignores anything after the value
};

class JsonRecord;

// The field table of record T. Declared here, specialised per record.
template <class T>
const JsonRecord& JsonRecordOf();

namespace json_detail {

enum class Kind : unsigned char {
  kString,
  kInt,
  kNumber,
  kBool,
  kTime,
  kRecord,
  kOptional,
  kList,
  kMap
};

// How the reader reaches into one member type without knowing it. One
// constant instance per type (OpsFor<V>::value); the pointers that a kind
// does not use are null.
struct ValueOps {
  Kind kind;
  const JsonRecord& (*record)() = nullptr;              // kRecord
  const ValueOps* inner = nullptr;                      // kOptional, kList, kMap
  void* (*emplace)(void*) = nullptr;                    // kOptional: engages if absent; the value
  void (*reset)(void*) = nullptr;                       // kOptional, kList, kMap: absent or empty
  void* (*append)(void*) = nullptr;                     // kList: a new default element at the end
  void* (*put)(void*, std::string_view key) = nullptr;  // kMap: a fresh value under key
};

template <class V>
struct OpsFor {  // anything else is a record
  static constexpr ValueOps value{.kind = Kind::kRecord, .record = &JsonRecordOf<V>};
};
template <>
struct OpsFor<std::string> {
  static constexpr ValueOps value{.kind = Kind::kString};
};
template <>
struct OpsFor<int64_t> {
  static constexpr ValueOps value{.kind = Kind::kInt};
};
template <>
struct OpsFor<double> {
  static constexpr ValueOps value{.kind = Kind::kNumber};
};
template <>
struct OpsFor<bool> {
  static constexpr ValueOps value{.kind = Kind::kBool};
};
template <>
struct OpsFor<Time> {
  static constexpr ValueOps value{.kind = Kind::kTime};
};

template <class V>
struct OpsFor<std::optional<V>> {
  using O = std::optional<V>;
  static constexpr ValueOps value{
      .kind = Kind::kOptional,
      .inner = &OpsFor<V>::value,
      .emplace = [](void* p) -> void* {
        O& o = *static_cast<O*>(p);
        if (!o) o.emplace();
        return &*o;
      },
      .reset = [](void* p) { static_cast<O*>(p)->reset(); },
  };
};

template <class V>
struct OpsFor<std::vector<V>> {
  using L = std::vector<V>;
  static constexpr ValueOps value{
      .kind = Kind::kList,
      .inner = &OpsFor<V>::value,
      .reset = [](void* p) { static_cast<L*>(p)->clear(); },
      .append = [](void* p) -> void* { return &static_cast<L*>(p)->emplace_back(); },
  };
};

template <class V>
struct OpsFor<std::map<std::string, V>> {
  using M = std::map<std::string, V>;
  static constexpr ValueOps value{
      .kind = Kind::kMap,
      .inner = &OpsFor<V>::value,
      .reset = [](void* p) { static_cast<M*>(p)->clear(); },
      .put = [](void* p, std::string_view key) -> void* {
        V& v = (*static_cast<M*>(p))[std::string(key)];
        v = V{};
        return &v;
      },
  };
};

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

// Writes s quoted and escaped at d, which has room for
// kMaxEscapedPerByte * s.size() + 2 bytes; returns the end.
inline constexpr std::size_t kMaxEscapedPerByte = 6;
char* EscapeString(char* d, std::string_view s);

Result<std::size_t> ReadValue(std::string_view text, void* target, const ValueOps& ops,
                              const ReadOptions& options);

}  // namespace json_detail

inline constexpr bool kOmitWhenAbsent = true;

// One entry of a field table: the JSON key of the data member M. With
// kOmitWhenAbsent, an absent optional is left out of the output instead of
// being written null.
template <auto M>
struct JsonField {
  std::string_view key;
  bool omit_when_absent = false;
};

// An entry that puts all fields of the base record B here, in B's order.
template <class B>
struct JsonBase {};

struct JsonFieldDesc {
  std::string_view key;
  void* (*base)(void*);    // the base record holding the member, or null
  void* (*access)(void*);  // the member inside its record
  const json_detail::ValueOps* ops;
  bool omit_when_absent;

  void* Member(void* record) const { return access(base ? base(record) : record); }
  const void* Member(const void* record) const { return Member(const_cast<void*>(record)); }
};

// A record's field table in writing order. Immutable once built.
class JsonRecord {
 public:
  // Writes the members of the record at `record`, without braces.
  using WriteFieldsFn = void (*)(JsonWriter& w, const JsonRecord& self, const void* record);

  JsonRecord(std::vector<JsonFieldDesc> fields, WriteFieldsFn write_fields);

  const std::vector<JsonFieldDesc>& fields() const { return fields_; }
  // The key of fields()[i] as a JSON string followed by a colon.
  const std::string& QuotedKey(std::size_t i) const { return quoted_[i]; }
  // The field whose key equals name; failing that, the first whose key equals
  // it when letter case is ignored; null when none.
  const JsonFieldDesc* Find(std::string_view name) const;
  // Writes the record at `record` (of this table's type) as an object.
  void Write(JsonWriter& w, const void* record) const {
    w.BeginObject();
    write_fields_(w, *this, record);
    w.EndObject();
  }
  void WriteFields(JsonWriter& w, const void* record) const { write_fields_(w, *this, record); }

 private:
  std::vector<JsonFieldDesc> fields_;
  std::vector<std::string> folded_;  // the keys in upper case, one per field
  std::vector<std::string> quoted_;  // "key": one per field
  WriteFieldsFn write_fields_;
};

namespace json_detail {

template <class T, auto M>
void AddField(std::vector<JsonFieldDesc>& out, const JsonField<M>& f) {
  using Info = MemberOf<decltype(M)>;
  static_assert(std::is_base_of_v<typename Info::Class, T>, "member of another record");
  out.push_back({f.key, nullptr, [](void* r) -> void* { return &(static_cast<T*>(r)->*M); },
                 &OpsFor<typename Info::Type>::value, f.omit_when_absent});
}

template <class T, class B>
void AddField(std::vector<JsonFieldDesc>& out, const JsonBase<B>&) {
  static_assert(std::is_base_of_v<B, T>, "JsonBase of a class that is no base");
  for (JsonFieldDesc d : JsonRecordOf<B>().fields()) {
    // A base of a base would need two steps; no record nests that deep.
    if (d.base != nullptr) std::abort();
    d.base = [](void* r) -> void* { return static_cast<B*>(static_cast<T*>(r)); };
    out.push_back(d);
  }
}

// Writing is typed all the way down to each record's table, so a member costs
// no dispatch on its kind. All overloads are declared before any template
// uses them: for int64_t, double and bool argument-dependent lookup finds
// nothing later.
inline void WriteTyped(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteTyped(JsonWriter& w, int64_t v) { w.Int(v); }
inline void WriteTyped(JsonWriter& w, double v) { w.Number(v); }
inline void WriteTyped(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteTyped(JsonWriter& w, const Time& v) { w.TimeValue(v); }
template <class V>
void WriteTyped(JsonWriter& w, const std::optional<V>& v);
template <class V>
void WriteTyped(JsonWriter& w, const std::vector<V>& v);
template <class V>
void WriteTyped(JsonWriter& w, const std::map<std::string, V>& v);
template <class R>
void WriteTyped(JsonWriter& w, const R& record) {
  JsonRecordOf<R>().Write(w, &record);
}

template <class V>
void WriteTyped(JsonWriter& w, const std::optional<V>& v) {
  if (v) {
    WriteTyped(w, *v);
  } else {
    w.Null();
  }
}

template <class V>
void WriteTyped(JsonWriter& w, const std::vector<V>& v) {
  w.BeginArray();
  for (const V& e : v) WriteTyped(w, e);
  w.EndArray();
}

template <class V>
void WriteTyped(JsonWriter& w, const std::map<std::string, V>& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    WriteTyped(w, value);
  }
  w.EndObject();
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class V>
inline constexpr bool kIsOptional<std::optional<V>> = true;

template <class T, auto M>
void WriteEntry(JsonWriter& w, const JsonRecord& self, const T& record, std::size_t& i,
                const JsonField<M>*) {
  const auto& member = record.*M;
  if constexpr (kIsOptional<std::remove_cvref_t<decltype(member)>>) {
    if (!member && self.fields()[i].omit_when_absent) {
      ++i;
      return;
    }
  }
  w.QuotedKey(self.QuotedKey(i++));
  WriteTyped(w, member);
}

template <class T, class B>
void WriteEntry(JsonWriter& w, const JsonRecord&, const T& record, std::size_t& i,
                const JsonBase<B>*) {
  const JsonRecord& base = JsonRecordOf<B>();
  base.WriteFields(w, static_cast<const B*>(&record));
  i += base.fields().size();
}

template <class T, class... Entries>
void WriteFields(JsonWriter& w, const JsonRecord& self, const void* record) {
  const T& r = *static_cast<const T*>(record);
  std::size_t i = 0;
  (WriteEntry(w, self, r, i, static_cast<const Entries*>(nullptr)), ...);
}

}  // namespace json_detail

// Builds the field table of T from JsonField and JsonBase entries.
template <class T, class... Entries>
JsonRecord MakeJsonRecord(const Entries&... entries) {
  std::vector<JsonFieldDesc> fields;
  (json_detail::AddField<T>(fields, entries), ...);
  return JsonRecord(std::move(fields), &json_detail::WriteFields<T, Entries...>);
}

// Writes v as the value at the writer's current position.
template <class T>
void WriteJsonValue(JsonWriter& w, const T& v) {
  json_detail::WriteTyped(w, v);
}

// v as compact JSON text. Fails (kInvalidArgument) only for a time outside the
// years 0 to 9999 or a number that is not finite.
template <class T>
Result<std::string> WriteJson(const T& v) {
  JsonWriter w;
  WriteJsonValue(w, v);
  return std::move(w).Finish();
}

// v as indented JSON text, one copy of indent per level; fails as WriteJson.
template <class T>
Result<std::string> WriteJsonIndented(const T& v, std::string_view indent) {
  JsonWriter w(indent);
  WriteJsonValue(w, v);
  return std::move(w).Finish();
}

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

// The field tables of the records in model.h (model.cpp).
template <>
const JsonRecord& JsonRecordOf<Tenant>();
template <>
const JsonRecord& JsonRecordOf<Directory>();
template <>
const JsonRecord& JsonRecordOf<Snapshot>();
template <>
const JsonRecord& JsonRecordOf<Building>();
template <>
const JsonRecord& JsonRecordOf<Admin>();
template <>
const JsonRecord& JsonRecordOf<Device>();
template <>
const JsonRecord& JsonRecordOf<StoredDevice>();
template <>
const JsonRecord& JsonRecordOf<DeviceStatus>();
template <>
const JsonRecord& JsonRecordOf<DeviceView>();
template <>
const JsonRecord& JsonRecordOf<State>();
template <>
const JsonRecord& JsonRecordOf<Weather>();
template <>
const JsonRecord& JsonRecordOf<PlayerConfig>();
template <>
const JsonRecord& JsonRecordOf<PlayerCache>();
template <>
const JsonRecord& JsonRecordOf<SyncRequest>();
template <>
const JsonRecord& JsonRecordOf<SyncResponse>();

}  // namespace signage
