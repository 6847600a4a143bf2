// The reader's rules, on a probe record with a member of every kind: case
// and duplicates, unknown members, kinds and ranges of numbers, times,
// strings with escapes and bad bytes, nesting, and the state file's rules.
#include "signage/json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "tests/json_util.h"

namespace signage {

// A record with one member of every supported kind, given its own table the
// way a module gives its own request and reply structs one.
struct JsonProbe {
  // Members start with values other than empty or zero, tags excepted, so a case can tell a member
  // that was left alone from one that was cleared. A reader that stored an empty text for null,
  // for instance, would lose "keep" here.
  std::string text = "keep";
  int64_t integer = 7;
  double number = 1.5;
  bool flag = true;
  Time time = Time::FromUnix(1700000000);
  Tenant row{"r1", "100", "Acme"};
  std::optional<Tenant> maybe = Tenant{"m1", "200", "Maybe"};
  std::optional<std::vector<Tenant>> rows = std::vector<Tenant>{{"a", "1", "A"}};
  std::map<std::string, int64_t> counts{{"x", 1}};
  std::vector<std::string> tags;
  // Comparing whole records makes each case check the members it does not mention as well: a stray
  // write to flag fails a case that is about text.
  friend bool operator==(const JsonProbe&, const JsonProbe&) = default;
};

// An explicit specialization has to stand in a namespace that encloses the primary template and
// ahead of the first use that would instantiate it, so it comes before the unnamed namespace and
// the tests.
template <>
inline constexpr auto kJsonTable<JsonProbe> = MakeJsonTable<JsonProbe>(
    JsonField<&JsonProbe::text>{"text"}, JsonField<&JsonProbe::integer>{"integer"},
    JsonField<&JsonProbe::number>{"number"}, JsonField<&JsonProbe::flag>{"flag"},
    JsonField<&JsonProbe::time>{"time"}, JsonField<&JsonProbe::row>{"row"},
    JsonField<&JsonProbe::maybe>{"maybe"}, JsonField<&JsonProbe::rows>{"rows"},
    JsonField<&JsonProbe::counts>{"counts"}, JsonField<&JsonProbe::tags>{"tags"});

namespace {

using test::compact;
using test::utc;

TEST(JsonReaderTest, FillsRecordsByTheRules) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::function<void(JsonProbe&)> change;  // applied to a default JsonProbe; null: must fail
    std::string_view error = {};             // a part of the failure's text
    ReadOptions options = {};
  };
  using P = JsonProbe&;
  // Several numeric cases sit on rounding edges. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even one, 2^53. The long fraction is exactly 1 + 2^-53, halfway
  // between 1 and the next double, and goes to 1. -123.4e307 is -1.234e309, past the largest
  // double, so it fails, while 1e-400 is too small for a double and reads as 0. An integer member
  // takes no fraction or exponent, so 2.0 and 1e3 fail although both are whole.
  const Case kCases[] = {
      {"empty object changes nothing", "{}", [](P) {}},
      {"top-level null changes nothing", " null ", [](P) {}},
      {"every kind",
       R"({"text":"hi","integer":-9,"number":2.5e3,"flag":false,"time":"2024-02-29T12:00:00.5+05:30",)"
       R"("row":{"id":"r2"},"maybe":{"name":"N"},"rows":[{"id":"b"},{}],"counts":{"y":2},"tags":["t"]})",
       [](P p) {
         p.text = "hi";
         p.integer = -9;
         p.number = 2500;
         p.flag = false;
         // Seconds since 1970, nanoseconds, then the offset in seconds: 12:00 at +05:30 is 06:30
         // UTC, and 5.5 * 3600 = 19800.
         p.time = utc(1709188200, 500000000, 19800);
         p.row.id = "r2";  // a record is filled member by member
         // The optional already holds a record, so that record is filled in place: "m1" and "200"
         // stay and only the name changes.
         p.maybe->name = "N";
         // A list is rebuilt instead of merged. Its elements start from an empty Tenant, so
         // neither "1" nor "A" of the default element shows up in the new first one.
         p.rows = std::vector<Tenant>{{"b", "", ""}, {}};
         p.counts["y"] = 2;  // a map keeps the members it had
         p.tags = {"t"};
       }},
      {"case-insensitive names", R"({"TEXT":"a","Integer":3,"fLaG":false})",
       [](P p) { p.text = "a", p.integer = 3, p.flag = false; }},
      {"exact name wins over a folded one", R"({"text":"exact","TEXT":"folded"})",
       [](P p) { p.text = "folded"; }},
      {"underscores and hyphens are not ignored", R"({"te_xt":"a","in-teger":3})", [](P) {}},
      {"unknown members skipped with their values",
       R"({"comment":{"a":[1,{"b":null}],"text":"no"},"other":[[]],"text":"yes"})",
       [](P p) { p.text = "yes"; }},
      {"later duplicate wins", R"({"integer":1,"integer":2})", [](P p) { p.integer = 2; }},
      {"duplicate record is merged", R"({"row":{"id":"x"},"row":{"name":"y"}})",
       [](P p) {
         // Both occurrences fill the same record: the first sets "x", the second sets "y", and
         // "100" is still the probe's default because neither names that member.
         p.row = Tenant{"x", "100", "y"};
       }},
      {"duplicate list is replaced", R"({"rows":[{"id":"1"},{"id":"2"}],"rows":[{"name":"z"}]})",
       [](P p) {
         // The second list starts over, so its element does not inherit the id "1" that the first
         // list had put at the same index.
         p.rows = std::vector<Tenant>{{"", "", "z"}};
       }},
      {"map value under a repeated key starts afresh", R"({"counts":{"x":5,"x":6}})",
       [](P p) { p.counts["x"] = 6; }},
      {"null keeps scalars, times and records",
       R"({"text":null,"integer":null,"number":null,"flag":null,"time":null,"row":null})",
       [](P) {}},
      {"null makes optionals and lists absent",
       R"({"maybe":null,"rows":null,"tags":null,"counts":null})",
       [](P p) {
         // tags is null in the input too but needs no line here, since it is empty in a default
         // probe.
         p.maybe.reset();
         p.rows.reset();
         p.counts.clear();
       }},
      {"empty list is not absent", R"({"rows":[]})", [](P p) { p.rows = std::vector<Tenant>{}; }},
      {"null element is a default element", R"({"rows":[null]})",
       [](P p) { p.rows = std::vector<Tenant>{{}}; }},
      {"invalid UTF-8 bytes become U+FFFD", "{\"text\":\"a\xff\xfe\xc3\"}",
       [](P p) { p.text = "a\uFFFD\uFFFD\uFFFD"; }},
      {"escapes", R"({"text":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u003c"})",
       [](P p) { p.text = "\u00e9\U0001F600\"\\/\b\f\n\r\t<"; }},
      {"map keys are sanitized too", "{\"counts\":{\"k\xff\":3}}",
       [](P p) { p.counts["k\uFFFD"] = 3; }},
      {"integer extremes", R"({"integer":-9223372036854775808})",
       [](P p) { p.integer = std::numeric_limits<int64_t>::min(); }},
      {"integer -0", R"({"integer":-0})", [](P p) { p.integer = 0; }},
      {"integer with fraction", R"({"integer":2.0})", nullptr,
       R"(cannot read number 2.0 into integer field "integer")"},
      {"integer with exponent", R"({"integer":1e3})", nullptr, "integer field"},
      {"integer as text", R"({"integer":"2"})", nullptr,
       R"(cannot read string into integer field "integer")"},
      {"integer above int64", R"({"integer":9223372036854775808})", nullptr, "out of range"},
      {"integer below int64", R"({"integer":-9223372036854775809})", nullptr, "out of range"},
      {"number from an integer", R"({"number":-3})", [](P p) { p.number = -3; }},
      {"number correctly rounded", R"({"number":9007199254740993})",
       [](P p) { p.number = 9007199254740992.0; }},
      {"number halfway rounds to even",
       R"({"number":1.00000000000000011102230246251565404236316680908203125})",
       [](P p) { p.number = 1.0; }},
      {"number hard case", R"({"number":2.2250738585072011e-308})",
       [](P p) { p.number = 2.2250738585072011e-308; }},
      {"number underflow is zero", R"({"number":1e-400})", [](P p) { p.number = 0; }},
      {"number overflow", R"({"number":1e400})", nullptr, "out of range"},
      {"number negative overflow", R"({"number":-123.4e307})", nullptr, "out of range"},
      {"number as text", R"({"number":"1.5"})", nullptr, "cannot read string into number"},
      {"flag as number", R"({"flag":1})", nullptr, "cannot read number into flag"},
      {"flag as text", R"({"flag":"true"})", nullptr, "cannot read string into flag"},
      {"time not RFC 3339", R"({"time":"2024-02-29 12:00:00Z"})", nullptr, "field \"time\""},
      {"time as number", R"({"time":0})", nullptr, "cannot read number into time"},
      {"text as number", R"({"text":5})", nullptr, "cannot read number into text"},
      {"text as object", R"({"text":{}})", nullptr, "cannot read object into text"},
      {"record as array", R"({"row":[]})", nullptr, "cannot read array into record"},
      {"list as object", R"({"rows":{}})", nullptr, "cannot read object into list"},
      {"list element of wrong kind", R"({"rows":[1]})", nullptr, "cannot read number into record"},
      {"map as array", R"({"counts":[]})", nullptr, "cannot read array into map"},
      {"top level of wrong kind", "[]", nullptr, "cannot read array into record value"},
      {"top level string", R"("x")", nullptr, "cannot read string into record value"},
      {"empty input", "", nullptr, "unexpected end of JSON input"},
      {"only white space", " \n\t ", nullptr, "unexpected end of JSON input"},
      {"incomplete", R"({"text":"a")", nullptr, "unexpected end of JSON input"},
      {"malformed", R"({"text" "a"})", nullptr, "malformed JSON"},
      {"trailing comma", R"({"text":"a",})", nullptr, "malformed JSON"},
      {"comment", "{/* no */}", nullptr, "malformed JSON"},
      {"byte order mark", "\xEF\xBB\xBF{}", nullptr, "malformed JSON"},
      {"trailing content", "{} {}", nullptr, "unexpected content after JSON value"},
      {"trailing white space", "\r\n {} \n\t", [](P) {}},
      {"trailing content allowed",
       R"({"integer":4} garbage)",
       [](P p) { p.integer = 4; },
       {},
       {.allow_trailing = true}},
      {"unknown member refused",
       R"({"text":"a","extra":1})",
       nullptr,
       R"(unknown field "extra")",
       {.refuse_unknown = true}},
      {"nested unknown member refused",
       R"({"row":{"idx":1}})",
       nullptr,
       R"(unknown field "idx")",
       {.refuse_unknown = true}},
      {"folded names are known",
       R"({"TEXT":"a","Counts":{"any":1}})",
       [](P p) {
         // Refusing unknown members applies to the names of a record. The keys of a map are data,
         // so "any" is stored and not refused.
         p.text = "a";
         p.counts["any"] = 1;
       },
       {},
       {.refuse_unknown = true}},
  };
  // A failed ASSERT leaves the test function, so later cases do not run; the trace names the case
  // that stopped it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonProbe got;
    Status s = ReadJson(c.json, got, c.options);
    if (c.change) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      // The expectation starts from the same defaults as the record that was read, so a change
      // only has to state the difference.
      JsonProbe want;
      c.change(want);
      EXPECT_EQ(got, want);
    } else {
      // This has to be an ASSERT: after a successful read there would be no error for the next
      // lines to look at.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().code(), ErrorCode::kInvalidArgument);
      // An empty error text is found in every message, so a failing case without one would check
      // the code alone.
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    }
  }
}

// Long strings reach the reader in parts; escapes, multi-byte characters and
// bad bytes must come out the same wherever the parts split.
TEST(JsonReaderTest, LongStringsWithEscapesAndBadBytes) {
  // Each round is 26 bytes of input: two letters, a six-byte escape, a two-byte escape, a
  // three-byte character, one bad byte and a twelve-byte surrogate pair. As 26 is no power of two,
  // parts of such a size end at different places in the round. The whole text comes to 78000
  // bytes.
  std::string json = "{\"text\":\"";
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    json += "ab\\u00e9\\n\u6771\xff\\ud83d\\ude00";
    want += "ab\u00e9\n\u6771\uFFFD\U0001F600";
  }
  json += "\"}";
  JsonProbe p;
  ASSERT_TRUE(ReadJson(json, p));
  EXPECT_EQ(p.text, want);

  // And a long valid text survives writing and reading unchanged.
  JsonProbe q;
  q.text = want + std::string(5000, 'z') + "<&>\u2028";
  JsonProbe back;
  ASSERT_TRUE(ReadJson(compact(q), back));
  EXPECT_EQ(back.text, q.text);
}

// A lone UTF-16 surrogate escape reads as U+FFFD, as a bad UTF-8 byte does;
// a valid pair reads as its character. In texts and in member names, and
// wherever the escape stands in the text.
TEST(JsonReaderTest, LoneSurrogateEscapesReadAsReplacement) {
  const std::string kR = "\uFFFD";
  struct Case {
    std::string_view name;
    std::string json_text;  // between the quotes of "text"
    std::string want;
  };
  // A high surrogate, D800 to DBFF, counts only when an escape from DC00 to DFFF follows at once;
  // anything else in between leaves it alone. For d83d and de00 the sum is 0x10000 + (0x3D << 10)
  // + 0x200 = 0x1F600. Backslashes pair up from the left, so two before ud800 are one backslash
  // and plain letters, while three are a backslash and then a real escape.
  const Case kCases[] = {
      {"high alone", R"(\ud800)", kR},
      {"low alone", R"(\udc00)", kR},
      {"highest high, lowest low, upper-case digits", R"(\uDBFFx\uDC00)", kR + "x" + kR},
      {"high then a plain escape", R"(\ud800\u0041)", kR + "A"},
      {"high then a two-character escape", R"(\ud800\n)", kR + "\n"},
      {"high then a character", R"(\ud800x)", kR + "x"},
      {"high at the end after text", R"(ab\ud83d)", "ab" + kR},
      {"two highs", R"(\ud800\ud800)", kR + kR},
      {"a high before a pair", R"(\ud800\ud83d\ude00)", kR + "\U0001F600"},
      {"low then high", R"(\udc00\ud800)", kR + kR},
      {"a pair", R"(\ud83d\ude00)", "\U0001F600"},
      {"the last pair", R"(\uDBFF\uDFFF)", "\U0010FFFF"},
      {"the pair next to U+FFFF", R"(\uffff\ud800\udc00)", "\uFFFF\U00010000"},
      {"an escaped backslash is no escape", R"(\\ud800)", "\\ud800"},
      {"a backslash then a lone escape", R"(\\\ud800)", "\\" + kR},
      {"quote and high", R"(\"\ud800\")", "\"" + kR + "\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonProbe p;
    // The member after the text shows that the reader picks up at the right byte once the escape
    // is handled. If it took too much or too little, integer would not become 5 or the read would
    // fail.
    const std::string json = R"({"text":")" + c.json_text + R"(","integer":5})";
    Result<std::size_t> end = ReadJsonValue(json, p);
    ASSERT_TRUE(end.has_value()) << end.error().message();
    // The end offset covers the whole input, so no byte was left over after the closing brace.
    EXPECT_EQ(*end, json.size());
    EXPECT_EQ(p.text, c.want);
    EXPECT_EQ(p.integer, 5);
    // What was read writes and reads back unchanged.
    JsonProbe back;
    // The replacement is stored as an ordinary character, so the written form holds no lone
    // surrogate and the second read has nothing to repair.
    ASSERT_TRUE(ReadJson(compact(p), back));
    EXPECT_EQ(back, p);
  }

  // Member names: a map key and an unknown member's name.
  JsonProbe p;
  // The first name becomes a map key and is kept; the second belongs to no member and is skipped
  // with its value.
  ASSERT_TRUE(ReadJson(R"({"counts":{"a\udfff":3},"\ud800":1})", p));
  EXPECT_EQ(p.counts.at("a" + kR), 3);
  // The name is replaced before it goes into the message, so the error text is itself valid UTF-8.
  Status refused = ReadJson(R"({"\ud800x":1})", p, {.refuse_unknown = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown field \"" + kR + "x\"");

  // Escapes that are malformed stay malformed.
  for (std::string_view bad :
       {R"({"text":"\ud80"})", R"({"text":"\ud800\u12"})", R"({"text":"\uzzzz"})",
        R"({"text":"\ud800\)", R"({"text":1}\ud800)"}) {
    // Replacement is for complete escapes only. Too few digits, digits that are not hexadecimal,
    // or input that ends after a backslash make the read fail.
    SCOPED_TRACE(bad);
    JsonProbe q;
    EXPECT_FALSE(ReadJson(bad, q));
  }
}

// Comparing with 0 cannot tell -0 from 0, as the two are equal, so the sign bit is looked at
// separately.
TEST(JsonReaderTest, NumberUnderflowKeepsTheSign) {
  JsonProbe p;
  ASSERT_TRUE(ReadJson(R"({"number":-0.0000001e-400})", p));
  EXPECT_EQ(p.number, 0);
  EXPECT_TRUE(std::signbit(p.number));
}

// The outer object counts as one level, so nested(64) is that object around 63 arrays. They hang
// under an unknown member, which shows that the limit holds for values that are skipped as well.
TEST(JsonReaderTest, NestingIsLimited) {
  const auto nested = [](int depth) {
    return R"({"comment":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  JsonProbe p;
  EXPECT_TRUE(ReadJson(nested(64), p));
  Status s = ReadJson(nested(65), p);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("deeper than 64"), std::string::npos);
  // None of these brackets is closed and a record cannot be read from an array anyway. The point
  // is the size: input this deep has to come back as a failure, not exhaust the stack.
  EXPECT_FALSE(ReadJson(std::string(100000, '['), p).has_value());
}

// The offset returned lies past the value and the white space behind it: "{} {}" gives 3, where
// the second value starts. What stands there is left to the caller, so even "null]" is a success
// here.
TEST(JsonReaderTest, ValueEndTellsWhatFollows) {
  struct Case {
    std::string_view json;
    std::size_t end;
  };
  const Case kCases[] = {
      {"{}", 2}, {" {} \n", 5}, {"{}x", 2}, {"{} {}", 3}, {"null]", 4}, {"{}\t ,", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    JsonProbe p;
    Result<std::size_t> end = ReadJsonValue(c.json, p);
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_EQ(*end, c.end);
  }
  JsonProbe p;
  // Content after a value is allowed, but the value itself must still be complete and its brackets
  // must match.
  EXPECT_FALSE(ReadJsonValue("{", p).has_value());
  EXPECT_FALSE(ReadJsonValue("{]", p).has_value());
}

TEST(JsonReaderTest, StateFileRules) {
  State s;
  // One input combines the rules: names in another case, an unknown member, a repeated name whose
  // later value 2 wins, and a null list.
  ASSERT_TRUE(ReadJson(R"({"schema":1,"Buildings":[{"ID":"b1","draftVersion":3}],)"
                       R"("comment":"hand edited","SCHEMA":2,"devices":null})",
                       s));
  EXPECT_EQ(s.schema, 2);
  ASSERT_TRUE(s.buildings.has_value());
  // The size is asserted first because the next lines index the list.
  ASSERT_EQ(s.buildings->size(), 1u);
  EXPECT_EQ((*s.buildings)[0].id, "b1");
  EXPECT_EQ((*s.buildings)[0].draft_version, 3);
  // A null list and a member the input does not mention end up alike, both absent.
  EXPECT_FALSE(s.devices.has_value());
  EXPECT_FALSE(s.admin.has_value());

  // The message has to name the inner member and not just the list around it, so that whoever
  // edits the state by hand can find the value. Neither 2.0 nor "2" is converted, although both
  // stand for a whole number.
  for (std::string_view bad :
       {R"({"buildings":[{"draftVersion":2.0}]})", R"({"buildings":[{"draftVersion":"2"}]})"}) {
    SCOPED_TRACE(bad);
    State t;
    Status st = ReadJson(bad, t);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("\"draftVersion\""), std::string::npos)
        << st.error().message();
  }
}

}  // namespace
}  // namespace signage
