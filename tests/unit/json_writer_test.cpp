#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/text.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"

namespace signage {

// A record with one member of every supported kind, given its own table the
// way a module gives its own request and reply structs one.
struct JsonProbe {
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
  friend bool operator==(const JsonProbe&, const JsonProbe&) = default;
};

template <>
inline constexpr auto kJsonTable<JsonProbe> = MakeJsonTable<JsonProbe>(
    JsonField<&JsonProbe::text>{"text"}, JsonField<&JsonProbe::integer>{"integer"},
    JsonField<&JsonProbe::number>{"number"}, JsonField<&JsonProbe::flag>{"flag"},
    JsonField<&JsonProbe::time>{"time"}, JsonField<&JsonProbe::row>{"row"},
    JsonField<&JsonProbe::maybe>{"maybe"}, JsonField<&JsonProbe::rows>{"rows"},
    JsonField<&JsonProbe::counts>{"counts"}, JsonField<&JsonProbe::tags>{"tags"});

// Records that nest bases two deep, the middle one's fields placed after a
// field of the outer record's own.
struct ProbeBase {
  std::string id;
  friend bool operator==(const ProbeBase&, const ProbeBase&) = default;
};
struct ProbeMiddle : ProbeBase {
  int64_t rank = 0;
  friend bool operator==(const ProbeMiddle&, const ProbeMiddle&) = default;
};
struct ProbeLeaf : ProbeMiddle {
  std::string note;
  friend bool operator==(const ProbeLeaf&, const ProbeLeaf&) = default;
};

template <>
inline constexpr auto kJsonTable<ProbeBase> = MakeJsonTable<ProbeBase>(JsonField<&ProbeBase::id>{
    "id"});
template <>
inline constexpr auto kJsonTable<ProbeMiddle> =
    MakeJsonTable<ProbeMiddle>(JsonBase<ProbeBase>{}, JsonField<&ProbeMiddle::rank>{"rank"});
template <>
inline constexpr auto kJsonTable<ProbeLeaf> =
    MakeJsonTable<ProbeLeaf>(JsonField<&ProbeLeaf::note>{"note"}, JsonBase<ProbeMiddle>{});

namespace {

Time utc(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  return Time::FromUnix(seconds, nanos, offset);
}

template <class T>
std::string compact(const T& v) {
  Result<std::string> s = WriteJson(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : std::string();
}

TEST(JsonWriterTest, WritesScalarsByteExact) {
  struct Case {
    std::function<std::string()> write;
    std::string_view want;
  };
  const auto str = [](std::string s) { return [s] { return compact(s); }; };
  const auto num = [](double d) { return [d] { return compact(d); }; };
  const Case kCases[] = {
      {str("plain text"), R"("plain text")"},
      {str("q\" b\\ /"), R"("q\" b\\ /")"},
      {str("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {str(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\""},
      {str("Smith & Sons <Suite>"), R"("Smith \u0026 Sons \u003cSuite\u003e")"},
      {str("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {str("Caf\u00e9 \u6771\u4eac \U0001F600"), "\"Caf\u00e9 \u6771\u4eac \U0001F600\""},
      {str("bad\xff\xc3("), "\"bad\uFFFD\uFFFD(\""},
      {str("\xe2\x82"), "\"\uFFFD\uFFFD\""},            // truncated sequence
      {str("\xed\xa0\x80"), "\"\uFFFD\uFFFD\uFFFD\""},  // encoded surrogate
      {str("\xc0\xaf"), "\"\uFFFD\uFFFD\""},            // overlong slash
      {num(12.5), "12.5"},
      {num(-0.25), "-0.25"},
      {num(0), "0"},
      {num(-0.0), "-0"},
      {num(0.1), "0.1"},
      {num(1.0 / 3), "0.3333333333333333"},
      {num(40.7128), "40.7128"},
      {num(-105.25), "-105.25"},
      {num(1e-6), "0.000001"},
      {num(1e-7), "1e-7"},
      {num(1.5e-7), "1.5e-7"},
      {num(-1.25e-10), "-1.25e-10"},
      {num(5e-324), "5e-324"},
      {num(1e20), "100000000000000000000"},
      {num(123456789012345678901.0), "123456789012345680000"},
      {num(1e21), "1e+21"},
      {num(-1.5e300), "-1.5e+300"},
      {num(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {[] { return compact(int64_t{0}); }, "0"},
      {[] { return compact(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {[] { return compact(std::numeric_limits<int64_t>::max()); }, "9223372036854775807"},
      {[] { return compact(true); }, "true"},
      {[] { return compact(Time::Zero()); }, R"("0001-01-01T00:00:00Z")"},
      {[] { return compact(utc(1735689600, 123456700, -5 * 3600)); },
       R"("2024-12-31T19:00:00.1234567-05:00")"},
      {[] { return compact(std::optional<Tenant>()); }, "null"},
      {[] { return compact(std::optional<std::vector<Tenant>>()); }, "null"},
      {[] { return compact(std::vector<Tenant>()); }, "[]"},
      {[] { return compact(std::map<std::string, int64_t>()); }, "{}"},
      // Maps are written in ascending byte order of their keys.
      {[] {
         return compact(
             std::map<std::string, int64_t>{{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}});
       },
       "{\"B\":3,\"a\":2,\"b\":1,\"\u00e9\":4}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.write(), c.want);
  }
}

// The escaper skips eight plain bytes at a time; every special character at
// every position of a long text must still be caught, against a plain
// rune-by-rune reference of the same rules.
TEST(JsonWriterTest, EscapesAtEveryPosition) {
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const DecodedRune r = DecodeRune(s, i);
      const unsigned char c = static_cast<unsigned char>(s[i]);
      char buf[8];
      if (!r.valid) {
        out += "\uFFFD";
      } else if (r.rune == 0x2028 || r.rune == 0x2029 || c == '<' || c == '>' || c == '&' ||
                 (c < 0x20 &&
                  std::string_view("\b\f\n\r\t").find(char(c)) == std::string_view::npos)) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.rune));
        out += buf;
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20) {
        out += '\\';
        out += "btnfr"[std::string_view("\b\t\n\f\r").find(char(c))];
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
    }
    return out + "\"";
  };
  const std::string_view kSpecials[] = {
      "\"",   "\\",       "<",          ">",
      "&",    "\n",       "\x01",       "\x1f",
      "\x7f", "\u00e9",   "\u2028",     "\u2029",
      "\xff", "\xe2\x82", "\U0001F600", std::string_view("\0", 1)};
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (std::string_view special : kSpecials) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler;
      text.insert(at, special);
      SCOPED_TRACE(testing::Message() << "at " << at << ": " << reference(special));
      std::string got;
      AppendJsonString(got, text);
      ASSERT_EQ(got, reference(text));
    }
  }
}

TEST(JsonWriterTest, DirectUseNestsAndEscapesKeys) {
  JsonWriter compact;
  compact.BeginObject();
  compact.Key("a<b");
  compact.BeginArray();
  compact.BeginArray();
  compact.EndArray();
  compact.BeginObject();
  compact.EndObject();
  compact.Int(-1);
  compact.EndArray();
  compact.Key("ok");
  compact.Bool(true);
  compact.EndObject();
  EXPECT_EQ(*std::move(compact).Finish(), R"({"a\u003cb":[[],{},-1],"ok":true})");

  JsonWriter indented("  ");
  indented.BeginArray();
  indented.BeginArray();
  indented.Null();
  indented.EndArray();
  indented.String("x");
  indented.EndArray();
  EXPECT_EQ(*std::move(indented).Finish(), "[\n  [\n    null\n  ],\n  \"x\"\n]");
}

TEST(JsonWriterTest, BadTimeOrNonFiniteNumberFailsTheWholeWrite) {
  Snapshot late;
  late.published_at = utc(253402300800);  // 10000-01-01
  Result<std::string> got = WriteJson(late);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument);

  // Year 0 and 9999 are still fine, also once an offset moves the local date.
  EXPECT_TRUE(WriteJson(utc(-62167219200)).has_value());
  EXPECT_FALSE(WriteJson(utc(-62167219200, 0, -3600)).has_value());
  EXPECT_TRUE(WriteJson(utc(253402300799)).has_value());

  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Weather w;
    w.latitude = bad;
    Result<std::string> text = WriteJsonIndented(w, "  ");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code(), ErrorCode::kInvalidArgument);
  }
}

// The layout of state.json, written out by hand: nesting, [] and {} on the
// member's line, null lists, escapes and no line feed at the end.
TEST(JsonWriterTest, IndentedStateLayout) {
  State s;
  s.schema = 1;
  s.admin = Admin{"owner", "ab12", "cd34"};
  Building b;
  b.id = "b1";
  b.name = "Main & Co <HQ>";
  b.draft = Directory{"Lobby", "America/New_York",   "#000000", "#ffffff", "", 40.5, -105.25,
                      true,    std::vector<Tenant>{}};
  b.draft_version = 1;
  b.history = std::vector<Snapshot>{};
  s.buildings = std::vector<Building>{b};
  StoredDevice d;
  d.id = "d1";
  d.name = "Lobby TV";
  d.building_id = "b1";
  d.pair_expires = utc(1735690500);
  d.created_at = utc(1735689600, 123456700);
  d.pair_hash = "ff00";
  s.devices = std::vector<StoredDevice>{d};

  const std::string_view want = R"json({
  "schema": 1,
  "admin": {
    "username": "owner",
    "salt": "ab12",
    "hash": "cd34"
  },
  "buildings": [
    {
      "id": "b1",
      "name": "Main \u0026 Co \u003cHQ\u003e",
      "draft": {
        "title": "Lobby",
        "timezone": "America/New_York",
        "background": "#000000",
        "foreground": "#ffffff",
        "weatherLabel": "",
        "latitude": 40.5,
        "longitude": -105.25,
        "weatherEnabled": true,
        "tenants": []
      },
      "draftVersion": 1,
      "published": {
        "revision": 0,
        "publishedAt": "0001-01-01T00:00:00Z",
        "directory": {
          "title": "",
          "timezone": "",
          "background": "",
          "foreground": "",
          "weatherLabel": "",
          "latitude": 0,
          "longitude": 0,
          "weatherEnabled": false,
          "tenants": null
        }
      },
      "history": []
    }
  ],
  "devices": [
    {
      "id": "d1",
      "name": "Lobby TV",
      "buildingId": "b1",
      "pairExpires": "2025-01-01T00:15:00Z",
      "revoked": false,
      "createdAt": "2025-01-01T00:00:00.1234567Z",
      "tokenHash": "",
      "pairHash": "ff00"
    }
  ]
})json";
  Result<std::string> got = WriteJsonIndented(s, "  ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);

  // Without an owner the admin member is left out entirely; empty containers
  // stay on their member's line, and another indent text is used as given.
  State seed;
  seed.schema = 1;
  seed.buildings = std::vector<Building>{};
  seed.devices = std::vector<StoredDevice>{};
  EXPECT_EQ(compact(seed), R"({"schema":1,"buildings":[],"devices":[]})");
  EXPECT_EQ(*WriteJsonIndented(seed, "\t"),
            "{\n\t\"schema\": 1,\n\t\"buildings\": [],\n\t\"devices\": []\n}");
  EXPECT_EQ(*WriteJsonIndented(State{}, ""),
            "{\n\"schema\": 0,\n\"buildings\": null,\n\"devices\": null\n}");
}

TEST(JsonWriterTest, DeviceFormsShareTheirFirstSixMembers) {
  StoredDevice stored;
  stored.id = "d1";
  stored.name = "North TV";
  stored.building_id = "b1";
  stored.pair_expires = utc(1735690500);
  stored.revoked = true;
  stored.created_at = utc(1735689600);
  stored.token_hash = "aa";
  stored.pair_hash = "bb";
  DeviceView view;
  static_cast<Device&>(view) = stored;
  view.status.revision = 3;
  view.status.version = "0.1.0";

  const std::string device =
      R"("id":"d1","name":"North TV","buildingId":"b1","pairExpires":"2025-01-01T00:15:00Z",)"
      R"("revoked":true,"createdAt":"2025-01-01T00:00:00Z")";
  EXPECT_EQ(compact(stored), "{" + device + R"(,"tokenHash":"aa","pairHash":"bb"})");
  EXPECT_EQ(compact(view), "{" + device +
                               R"(,"status":{"lastSeen":"0001-01-01T00:00:00Z","revision":3,)"
                               R"("renderedRevision":0,"rendererSeen":"0001-01-01T00:00:00Z",)"
                               R"("version":"0.1.0","platform":""}})");
  EXPECT_EQ(compact(static_cast<const Device&>(stored)), "{" + device + "}");

  StoredDevice back;
  ASSERT_TRUE(ReadJson(compact(stored), back));
  EXPECT_EQ(back, stored);
  DeviceView view_back;
  ASSERT_TRUE(ReadJson(compact(view), view_back));
  EXPECT_EQ(view_back, view);
}

TEST(JsonWriterTest, SyncResponseSnapshotLeftOutAndWeatherNull) {
  SyncResponse r;
  r.poll_seconds = 300;
  r.server_time = utc(1735689600, 500000000);
  EXPECT_EQ(compact(r),
            R"({"weather":null,"pollSeconds":300,"serverTime":"2025-01-01T00:00:00.5Z"})");

  r.snapshot = Snapshot{4, utc(1735689600), Directory{}};
  r.weather = Weather{
      72,      "F",      "Sunny", utc(1735686000, 0, -7 * 3600), utc(1735689600, 0, -7 * 3600),
      39.7392, -104.9903};
  EXPECT_EQ(compact(r),
            R"({"snapshot":{"revision":4,"publishedAt":"2025-01-01T00:00:00Z","directory":)"
            R"({"title":"","timezone":"","background":"","foreground":"","weatherLabel":"",)"
            R"("latitude":0,"longitude":0,"weatherEnabled":false,"tenants":null}},)"
            R"("weather":{"temperature":72,"unit":"F","description":"Sunny",)"
            R"("asOf":"2024-12-31T16:00:00-07:00","validUntil":"2024-12-31T17:00:00-07:00",)"
            R"("latitude":39.7392,"longitude":-104.9903},"pollSeconds":300,)"
            R"("serverTime":"2025-01-01T00:00:00.5Z"})");

  // PlayerCache has no member that is left out: an absent snapshot is null.
  EXPECT_EQ(compact(PlayerCache{}),
            R"({"snapshot":null,"weather":null,"syncedAt":"0001-01-01T00:00:00Z"})");
}

TEST(JsonRecordTest, BasesOfBasesSpliceInPlace) {
  ProbeLeaf leaf;
  leaf.id = "d1";
  leaf.rank = 3;
  leaf.note = "n";
  EXPECT_EQ(compact(leaf), R"({"note":"n","id":"d1","rank":3})");
  ProbeLeaf back;
  ASSERT_TRUE(ReadJson(R"({"RANK":3,"Id":"d1","note":"n"})", back));
  EXPECT_EQ(back, leaf);
}

TEST(JsonReaderTest, FillsRecordsByTheRules) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::function<void(JsonProbe&)> change;  // applied to a default JsonProbe; null: must fail
    std::string_view error = {};             // a part of the failure's text
    ReadOptions options = {};
  };
  using P = JsonProbe&;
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
         p.time = utc(1709188200, 500000000, 19800);
         p.row.id = "r2";  // a record is filled member by member
         p.maybe->name = "N";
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
         p.row = Tenant{"x", "100", "y"};
       }},
      {"duplicate list is replaced", R"({"rows":[{"id":"1"},{"id":"2"}],"rows":[{"name":"z"}]})",
       [](P p) {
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
         p.text = "a";
         p.counts["any"] = 1;
       },
       {},
       {.refuse_unknown = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonProbe got;
    Status s = ReadJson(c.json, got, c.options);
    if (c.change) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      JsonProbe want;
      c.change(want);
      EXPECT_EQ(got, want);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().code(), ErrorCode::kInvalidArgument);
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    }
  }
}

// Long strings reach the reader in parts; escapes, multi-byte characters and
// bad bytes must come out the same wherever the parts split.
TEST(JsonReaderTest, LongStringsWithEscapesAndBadBytes) {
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
    const std::string json = R"({"text":")" + c.json_text + R"(","integer":5})";
    Result<std::size_t> end = ReadJsonValue(json, p);
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_EQ(*end, json.size());
    EXPECT_EQ(p.text, c.want);
    EXPECT_EQ(p.integer, 5);
    // What was read writes and reads back unchanged.
    JsonProbe back;
    ASSERT_TRUE(ReadJson(compact(p), back));
    EXPECT_EQ(back, p);
  }

  // Member names: a map key and an unknown member's name.
  JsonProbe p;
  ASSERT_TRUE(ReadJson(R"({"counts":{"a\udfff":3},"\ud800":1})", p));
  EXPECT_EQ(p.counts.at("a" + kR), 3);
  Status refused = ReadJson(R"({"\ud800x":1})", p, {.refuse_unknown = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown field \"" + kR + "x\"");

  // Escapes that are malformed stay malformed.
  for (std::string_view bad :
       {R"({"text":"\ud80"})", R"({"text":"\ud800\u12"})", R"({"text":"\uzzzz"})",
        R"({"text":"\ud800\)", R"({"text":1}\ud800)"}) {
    SCOPED_TRACE(bad);
    JsonProbe q;
    EXPECT_FALSE(ReadJson(bad, q));
  }
}

TEST(JsonReaderTest, NumberUnderflowKeepsTheSign) {
  JsonProbe p;
  ASSERT_TRUE(ReadJson(R"({"number":-0.0000001e-400})", p));
  EXPECT_EQ(p.number, 0);
  EXPECT_TRUE(std::signbit(p.number));
}

TEST(JsonReaderTest, NestingIsLimited) {
  const auto nested = [](int depth) {
    return R"({"comment":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  JsonProbe p;
  EXPECT_TRUE(ReadJson(nested(64), p));
  Status s = ReadJson(nested(65), p);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("deeper than 64"), std::string::npos);
  EXPECT_FALSE(ReadJson(std::string(100000, '['), p).has_value());
}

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
  EXPECT_FALSE(ReadJsonValue("{", p).has_value());
  EXPECT_FALSE(ReadJsonValue("{]", p).has_value());
}

TEST(JsonReaderTest, StateFileRules) {
  State s;
  ASSERT_TRUE(ReadJson(R"({"schema":1,"Buildings":[{"ID":"b1","draftVersion":3}],)"
                       R"("comment":"hand edited","SCHEMA":2,"devices":null})",
                       s));
  EXPECT_EQ(s.schema, 2);
  ASSERT_TRUE(s.buildings.has_value());
  ASSERT_EQ(s.buildings->size(), 1u);
  EXPECT_EQ((*s.buildings)[0].id, "b1");
  EXPECT_EQ((*s.buildings)[0].draft_version, 3);
  EXPECT_FALSE(s.devices.has_value());
  EXPECT_FALSE(s.admin.has_value());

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

// Everything a State holds survives a trip through both forms, and writing
// what was read gives the same bytes.
TEST(JsonRoundTripTest, FullState) {
  Directory dir{
      "Tower <One> & \"Two\"\n",
      "America/Denver",
      "#102030",
      "#FFFFFF",
      "Denver, CO \u2028 \U0001F324",
      39.7392,
      -104.9903,
      true,
      std::vector<Tenant>{{"t-1", "100", "Acme \\ Co"}, {"T_2", "2B", "Caf\u00e9\t\x01"}}};
  Building b1{"b1",
              "One",
              dir,
              12,
              Snapshot{3, utc(1735689600, 123456700), dir},
              std::vector<Snapshot>{Snapshot{2, utc(1735600000, 1, 0), dir},
                                    Snapshot{1, utc(1735500000), Directory{}}}};
  Building b2{"b2", "Two", Directory{}, 1, Snapshot{}, std::nullopt};
  b2.draft.tenants = std::vector<Tenant>{};
  StoredDevice dev;
  dev.id = "d";
  dev.name = "TV";
  dev.building_id = "b1";
  dev.pair_expires = utc(1735690500, 999999900, 5 * 3600 + 45 * 60);
  dev.revoked = true;
  dev.created_at = utc(1735689600, 0, -(9 * 3600 + 30 * 60));
  dev.token_hash = std::string(64, 'a');
  State s{1, Admin{"owner", "00ff", "ee11"}, std::vector<Building>{b1, b2},
          std::vector<StoredDevice>{dev, StoredDevice{}}};

  for (const std::optional<std::string>& indent :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    SCOPED_TRACE(indent ? "indented" : "compact");
    Result<std::string> text = indent ? WriteJsonIndented(s, *indent) : WriteJson(s);
    ASSERT_TRUE(text.has_value());
    State back;
    ASSERT_TRUE(ReadJson(*text, back));
    EXPECT_EQ(back, s);
    EXPECT_FALSE((*back.buildings)[1].history.has_value());
    EXPECT_FALSE((*back.buildings)[1].published.directory.tenants.has_value());
    EXPECT_TRUE((*back.buildings)[1].draft.tenants.has_value());
    Result<std::string> again = indent ? WriteJsonIndented(back, *indent) : WriteJson(back);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *text);
  }
}

TEST(JsonRoundTripTest, PlayerAndSyncRecords) {
  const Weather w{-4,
                  "C",
                  "Light \"snow\"",
                  utc(1735686000, 0, -7 * 3600),
                  utc(1735689600, 0, -7 * 3600),
                  -33.8688,
                  151.2093};
  const Snapshot snap{9, utc(1735689600, 100),
                      Directory{"T", "UTC", "#000000", "#ffffff", "", 0, 0, false, std::nullopt}};
  const PlayerCache cache{snap, w, utc(1735689601)};
  PlayerCache cache_back;
  ASSERT_TRUE(ReadJson(compact(cache), cache_back));
  EXPECT_EQ(cache_back, cache);

  const PlayerConfig config{"https://directory.example.com", "d1", std::string(64, 'f')};
  PlayerConfig config_back;
  ASSERT_TRUE(ReadJson(*WriteJsonIndented(config, "  "), config_back));
  EXPECT_EQ(config_back, config);

  const SyncRequest req{3, 2, utc(1735689600, 0, 3600), "0.1.0", "windows/amd64"};
  SyncRequest req_back;
  ASSERT_TRUE(ReadJson(compact(req), req_back, {.refuse_unknown = true}));
  EXPECT_EQ(req_back, req);

  const SyncResponse resp{std::nullopt, w, 300, utc(1735689600)};
  SyncResponse resp_back;
  ASSERT_TRUE(ReadJson(compact(resp), resp_back));
  EXPECT_EQ(resp_back, resp);

  std::map<std::string, Weather> table{{"b2", w}, {"b1", w}};
  std::map<std::string, Weather> table_back;
  ASSERT_TRUE(ReadJson(compact(table), table_back));
  EXPECT_EQ(table_back, table);
}

}  // namespace
}  // namespace signage
