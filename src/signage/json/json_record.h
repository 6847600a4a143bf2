// Field tables: how a record takes part in JSON. A record's table lists its
// JSON keys in writing order, each bound to a data member, and drives both
// writing (here, through json_writer.h) and reading (json_reader.h), so the
// key, order and kind of a field are stated once.
//
// A record takes part by having a table: a specialisation of kJsonTable<T>
// made by MakeJsonTable, in namespace signage, visible wherever the record is
// written or read. The tables of the records in model.h are in model_json.h;
// a module with request or reply structs of its own defines theirs in its
// .cpp:
//
//   struct LoginRequest { std::string username, password; };
//   template <>
//   inline constexpr auto kJsonTable<LoginRequest> = MakeJsonTable<LoginRequest>(
//       JsonField<&LoginRequest::username>{"username"},
//       JsonField<&LoginRequest::password>{"password"});
//
// Member types: std::string (text), int64_t (integer), double (number), bool
// (flag), Time, a record with a table, and std::optional<V>, std::vector<V>
// and std::map<std::string, V> of any of these. An absent optional is written
// null unless its field says kOmitWhenAbsent; a map is written as an object
// with its keys in ascending byte order. JsonBase<B>{} in a table puts the
// fields of base record B, whose table must come first, in its place.
//
// A table is checked as it compiles. These fail to compile: a key that is
// empty or not ASCII, two keys of one record (its bases' included) that are
// equal when letter case is ignored, kOmitWhenAbsent on a member that is not
// an optional, a field of another record, a JsonBase of a class that is no
// base, and a member type outside the list above: at the table when it is no
// class (int, float), else where the record is written or read, which is also
// where a record without a table in sight fails. What is left for run time
// depends only on the data (a value of the wrong kind in the text read, a
// time or number that cannot be written), never on a table.
//
// Stateless apart from the run-time form of each table (JsonRecordOf), built
// once on first use; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/json/json_writer.h"

namespace signage {

// What kJsonTable<T> is for a T that has no table.
struct JsonNoTable {};

// The field table of record T; specialised per record with MakeJsonTable.
template <class T>
inline constexpr JsonNoTable kJsonTable{};

// A type whose field table is visible here.
template <class T>
concept JsonRecordType = !std::is_same_v<std::remove_cv_t<decltype(kJsonTable<T>)>, JsonNoTable>;

class JsonRecord;

// The run-time form of T's table, which the reader walks; built on first use.
template <class T>
const JsonRecord& JsonRecordOf();

inline constexpr bool kOmitWhenAbsent = true;

namespace json_detail {

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class V>
inline constexpr bool kIsOptional<std::optional<V>> = true;

// What a table can tell of its member types before the tables of its member
// records are all in sight (a record may hold a list of itself): a class is
// taken for a record, and only where the record is written or read is its
// table required.
template <class V>
inline constexpr bool kMayBeValue = std::is_class_v<V> || std::is_same_v<V, int64_t> ||
                                    std::is_same_v<V, double> || std::is_same_v<V, bool>;
template <class V>
inline constexpr bool kMayBeValue<std::optional<V>> = kMayBeValue<V>;
template <class V>
inline constexpr bool kMayBeValue<std::vector<V>> = kMayBeValue<V>;
template <class V>
inline constexpr bool kMayBeValue<std::map<std::string, V>> = kMayBeValue<V>;

// A table that fails its checks calls one of these while it is built at
// compile time. They are never defined: the call is what stops the build, and
// the compiler names the function in its message.
void JsonKeyIsEmptyOrNotAscii();
void JsonKeyRepeatedIgnoringCase();
void OmitWhenAbsentOnAMemberThatIsNoOptional();

constexpr bool IsAsciiKey(std::string_view key) {
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return !key.empty();
}

// The reader matches keys ignoring ASCII letter case.
constexpr bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace json_detail

// One entry of a field table: the JSON key of the data member M, non-empty
// ASCII. With kOmitWhenAbsent, an absent optional is left out of the output
// instead of being written null.
template <auto M>
struct JsonField {
  using Member = typename json_detail::MemberOf<decltype(M)>::Type;
  static_assert(json_detail::kMayBeValue<Member>,
                "a member type outside the supported list (integers are int64_t)");

  consteval JsonField(std::string_view key, bool omit_when_absent = false)
      : key(key), omit_when_absent(omit_when_absent) {
    if (!json_detail::IsAsciiKey(key)) json_detail::JsonKeyIsEmptyOrNotAscii();
    if (omit_when_absent && !json_detail::kIsOptional<Member>) {
      json_detail::OmitWhenAbsentOnAMemberThatIsNoOptional();
    }
  }

  std::string_view key;
  bool omit_when_absent;
};

// An entry that puts all fields of the base record B here, in B's order.
template <class B>
struct JsonBase {};

// The field table of record T: its entries in writing order. Made by
// MakeJsonTable, which checks it.
template <class T, class... Entries>
struct JsonTable {
  std::tuple<Entries...> entries;
};

namespace json_detail {

template <class T, auto M>
consteval void CheckEntry(const JsonField<M>*) {
  static_assert(std::is_base_of_v<typename MemberOf<decltype(M)>::Class, T>,
                "JsonField of a member of another record");
}

template <class T, class B>
consteval void CheckEntry(const JsonBase<B>*) {
  static_assert(std::is_base_of_v<B, T> && !std::is_same_v<B, T>,
                "JsonBase of a class that is no base");
  static_assert(JsonRecordType<B>, "JsonBase of a record whose table is not defined before");
}

// Calls f with each key of the table in writing order, bases spliced in.
template <class U, class... Entries, class F>
constexpr void ForEachKey(const JsonTable<U, Entries...>& table, F& f);
template <auto M, class F>
constexpr void ForEachKeyOf(const JsonField<M>& field, F& f) {
  f(field.key);
}
template <class B, class F>
constexpr void ForEachKeyOf(const JsonBase<B>&, F& f) {
  ForEachKey(kJsonTable<B>, f);
}
template <class U, class... Entries, class F>
constexpr void ForEachKey(const JsonTable<U, Entries...>& table, F& f) {
  std::apply([&f](const auto&... e) { (ForEachKeyOf(e, f), ...); }, table.entries);
}

}  // namespace json_detail

// Builds the field table of T from JsonField and JsonBase entries, checking
// it at compile time as the top of this file lists.
template <class T, class... Entries>
consteval JsonTable<T, Entries...> MakeJsonTable(const Entries&... entries) {
  (json_detail::CheckEntry<T>(static_cast<const Entries*>(nullptr)), ...);
  JsonTable<T, Entries...> table{std::tuple<Entries...>(entries...)};
  std::size_t i = 0;
  auto against_earlier = [&](std::string_view key) {
    std::size_t j = 0;
    auto check = [&](std::string_view earlier) {
      if (j++ < i && json_detail::EqualIgnoringCase(key, earlier)) {
        json_detail::JsonKeyRepeatedIgnoringCase();
      }
    };
    json_detail::ForEachKey(table, check);
    ++i;
  };
  json_detail::ForEachKey(table, against_earlier);
  return table;
}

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
struct OpsFor {  // anything else must be a record
  static_assert(JsonRecordType<V>,
                "not a JSON value: a member type outside the supported list, or a record "
                "whose table is not visible here (model records: include model_json.h)");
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

}  // namespace json_detail

// One field of a JsonRecord.
struct JsonFieldDesc {
  std::string_view key;
  void* (*access)(void*);  // the member inside the record, which may sit in a base
  const json_detail::ValueOps* ops;
  bool omit_when_absent;

  void* Member(void* record) const { return access(record); }
};

// A record's field table in its run-time form, which the reader walks and
// whose quoted keys the writer copies: the fields in writing order, the
// bases' fields spliced in. Immutable once built.
class JsonRecord {
 public:
  explicit JsonRecord(std::vector<JsonFieldDesc> fields);

  const std::vector<JsonFieldDesc>& fields() const { return fields_; }
  // The key of fields()[i] as a JSON string followed by a colon.
  const std::string& QuotedKey(std::size_t i) const { return quoted_[i]; }
  // The field whose key equals name; failing that, the first whose key equals
  // it when letter case is ignored; null when none.
  const JsonFieldDesc* Find(std::string_view name) const;

 private:
  std::vector<JsonFieldDesc> fields_;
  std::vector<std::string> folded_;  // the keys in upper case, one per field
  std::vector<std::string> quoted_;  // "key": one per field
};

namespace json_detail {

// The fields of a table as T's run-time form lists them; U is T or a base.
template <class T, auto M>
void Describe(std::vector<JsonFieldDesc>& out, const JsonField<M>& f) {
  out.push_back({f.key, [](void* r) -> void* { return &(static_cast<T*>(r)->*M); },
                 &OpsFor<typename JsonField<M>::Member>::value, f.omit_when_absent});
}
template <class T, class U, class... Entries>
void DescribeAll(std::vector<JsonFieldDesc>& out, const JsonTable<U, Entries...>& table);
template <class T, class B>
void Describe(std::vector<JsonFieldDesc>& out, const JsonBase<B>&) {
  DescribeAll<T>(out, kJsonTable<B>);
}
template <class T, class U, class... Entries>
void DescribeAll(std::vector<JsonFieldDesc>& out, const JsonTable<U, Entries...>& table) {
  std::apply([&out](const auto&... e) { (Describe<T>(out, e), ...); }, table.entries);
}

}  // namespace json_detail

template <class T>
const JsonRecord& JsonRecordOf() {
  static_assert(JsonRecordType<T>, "a record without a field table");
  static const JsonRecord record = [] {
    std::vector<JsonFieldDesc> fields;
    json_detail::DescribeAll<T>(fields, kJsonTable<T>);
    return JsonRecord(std::move(fields));
  }();
  return record;
}

namespace json_detail {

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
void WriteTyped(JsonWriter& w, const R& record);

// Writes the members of record, which is of T's type or derives from it, as
// the entries of T's table say; i counts the fields of the outermost record.
template <class R, class T, class... Entries>
void WriteFields(JsonWriter& w, const JsonRecord& self, const R& record,
                 const JsonTable<T, Entries...>& table, std::size_t& i);

template <class R, auto M>
void WriteEntry(JsonWriter& w, const JsonRecord& self, const R& record, std::size_t& i,
                const JsonField<M>& f) {
  const auto& member = record.*M;
  if constexpr (kIsOptional<std::remove_cvref_t<decltype(member)>>) {
    if (!member && f.omit_when_absent) {
      ++i;
      return;
    }
  }
  w.QuotedKey(self.QuotedKey(i++));
  WriteTyped(w, member);
}

template <class R, class B>
void WriteEntry(JsonWriter& w, const JsonRecord& self, const R& record, std::size_t& i,
                const JsonBase<B>&) {
  WriteFields(w, self, static_cast<const B&>(record), kJsonTable<B>, i);
}

template <class R, class T, class... Entries>
void WriteFields(JsonWriter& w, const JsonRecord& self, const R& record,
                 const JsonTable<T, Entries...>& table, std::size_t& i) {
  std::apply([&](const auto&... e) { (WriteEntry(w, self, record, i, e), ...); }, table.entries);
}

template <class R>
void WriteTyped(JsonWriter& w, const R& record) {
  static_assert(JsonRecordType<R>,
                "not a JSON value: a type outside the supported list, or a record whose table "
                "is not visible here (model records: include model_json.h)");
  const JsonRecord& self = JsonRecordOf<R>();
  std::size_t i = 0;
  w.BeginObject();
  WriteFields(w, self, record, kJsonTable<R>, i);
  w.EndObject();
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

}  // namespace json_detail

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

}  // namespace signage
