// Misused field tables that json_record.h must refuse to compile. CMakeLists.txt
// compiles this file once per misuse, with that one macro defined, and looks
// for the compiler's message; with none defined it must compile cleanly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"

namespace signage {

struct Base {
  std::string id;
};

// The record whose table the first group of macros swaps. Its base, a plain string and an optional
// give each misuse something to get wrong.
struct Row : Base {
  std::string name;
  std::optional<std::string> note;
};

struct Other {
  std::string x;
};

// Must stay without a kJsonTable: the last two misuses in use() depend on that.
struct NoTable {
  std::string y;
};

struct WithInt {
  int count = 0;  // int64_t would do
};

// A base of a base.
struct Leaf : Row {
  std::string extra;
};

// A record may hold a list of itself.
struct Tree {
  std::vector<Tree> children;
};

template <>
inline constexpr auto kJsonTable<Base> = MakeJsonTable<Base>(JsonField<&Base::id>{"id"});

#if defined(EMPTY_KEY)
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonField<&Row::name>{""});
#elif defined(NON_ASCII_KEY)
// The two escaped bytes are the UTF-8 form of one non-ASCII letter; the second escape ends at "m",
// which is no hex digit.
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonField<&Row::name>{"n\xC3\xA4me"});
#elif defined(REPEATED_KEY)
// The keys differ only in letter case, which must already count as a repeat.
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonField<&Row::name>{"name"},
                                                           JsonField<&Row::note>{"Name"});
#elif defined(KEY_REPEATED_FROM_BASE)
// "ID" clashes with "id", which Row gets from Base's table, so the check has to cover inherited
// keys and ignore case.
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonBase<Base>{},
                                                           JsonField<&Row::name>{"ID"});
#elif defined(OMIT_NON_OPTIONAL)
// name is a plain string and so is never absent; only an optional such as note can be left out.
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonField<&Row::name>{"name",
                                                                                 kOmitWhenAbsent});
#elif defined(MEMBER_OF_OTHER_RECORD)
// Row does not derive from Other, so this member pointer cannot be applied to a Row.
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonField<&Other::x>{"x"});
#elif defined(BASE_THAT_IS_NO_BASE)
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonBase<Other>{});
#else
// The valid table. The misuses further down need it too, since Leaf's table builds on Row's.
template <>
inline constexpr auto kJsonTable<Row> = MakeJsonTable<Row>(JsonBase<Base>{},
                                                           JsonField<&Row::name>{"name"},
                                                           JsonField<&Row::note>{"note",
                                                                                 kOmitWhenAbsent});
#endif

// Reaches Base's id through two levels of JsonBase.
template <>
inline constexpr auto kJsonTable<Leaf> = MakeJsonTable<Leaf>(JsonBase<Row>{},
                                                             JsonField<&Leaf::extra>{"extra"});

// The table refers to its own type through the list's elements.
template <>
inline constexpr auto kJsonTable<Tree> = MakeJsonTable<Tree>(JsonField<&Tree::children>{
    "children"});

#if defined(UNSUPPORTED_MEMBER_TYPE)
template <>
inline constexpr auto kJsonTable<WithInt> = MakeJsonTable<WithInt>(JsonField<&WithInt::count>{
    "count"});
#endif

// The calls make the compiler instantiate reading and writing for the nested and the recursive
// record. Results are dropped because only compiling matters here.
void use() {
  Leaf leaf;
  (void)WriteJson(leaf);
  (void)ReadJson("{}", leaf);
  Tree tree;
  (void)WriteJson(tree);
  (void)ReadJson("{}", tree);
#if defined(WRITE_WITHOUT_TABLE)
  (void)WriteJson(NoTable{});
#elif defined(READ_WITHOUT_TABLE)
  NoTable no_table;
  (void)ReadJson("{}", no_table);
#endif
}

}  // namespace signage
