// The writer's bytes: scalars and escapes, direct use of JsonWriter, the
// indented layout of state.json, and the records' written forms.
#include "signage/json/json_writer.h"

#include <gtest/gtest.h>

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
#include "tests/json_util.h"

namespace signage {
namespace {

using test::compact;
using test::utc;

TEST(JsonWriterTest, WritesScalarsByteExact) {
  struct Case {
    // Each case writes through a function of its own, so values of different types fit in one
    // table.
    std::function<std::string()> write;
    std::string_view want;
  };
  // The inner lambda copies its argument because it runs in the loop below, long after the
  // parameter is gone. Taking a std::string also keeps a zero byte in the middle of a text.
  const auto str = [](std::string s) { return [s] { return compact(s); }; };
  const auto num = [](double d) { return [d] { return compact(d); }; };
  // Bad input gives one U+FFFD for each byte, so a truncated two-byte sequence gives two. Numbers
  // get the fewest digits that read back as the same double: 1.0 / 3 needs sixteen. They are
  // written plainly from 1e-6 up to just under 1e21 and with an exponent outside that range. 0x7f
  // and characters beyond ASCII stay as they are, apart from U+2028 and U+2029.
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
         // Upper case sorts before lower case (0x42 before 0x61), and the accented letter comes
         // last because its first byte is 0xC3.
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
  // The reference handles one rune per round and skips nothing, so it is slow but does not depend
  // on where a character stands.
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const DecodedRune r = DecodeRune(s, i);
      // The first byte is enough for the ASCII tests below: in a valid longer sequence it is 0x80
      // or above and matches none of them.
      const unsigned char c = static_cast<unsigned char>(s[i]);
      char buf[8];
      // Bad bytes have to be sorted out first, since the branches below rely on the rune and its
      // first byte belonging together.
      if (!r.valid) {
        out += "\uFFFD";
      } else if (r.rune == 0x2028 || r.rune == 0x2029 || c == '<' || c == '>' || c == '&' ||
                 (c < 0x20 &&
                  std::string_view("\b\f\n\r\t").find(char(c)) == std::string_view::npos)) {
        // A backslash, the u, four digits and the final zero take seven bytes, so the buffer is
        // large enough: no rune in this branch is above 0x2029.
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.rune));
        out += buf;
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20) {
        out += '\\';
        // The position in one list picks the letter from the other: line feed is at index 2, which
        // is n. Other control characters went to the first escape branch, so the search always
        // finds something.
        out += "btnfr"[std::string_view("\b\t\n\f\r").find(char(c))];
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
    }
    return out + "\"";
  };
  // Some entries, such as 0x7f and the accented letter, must pass unchanged, which catches an
  // escaper that does too much. The zero byte needs an explicit length, as a plain literal would
  // end in front of it.
  const std::string_view kSpecials[] = {
      "\"",   "\\",       "<",          ">",
      "&",    "\n",       "\x01",       "\x1f",
      "\x7f", "\u00e9",   "\u2028",     "\u2029",
      "\xff", "\xe2\x82", "\U0001F600", std::string_view("\0", 1)};
  // Forty bytes are five groups of eight, so the special character meets every offset within a
  // group, several groups deep.
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (std::string_view special : kSpecials) {
    // The last position is behind the filler. There the truncated sequence is cut off by the end
    // of the text, elsewhere by a letter.
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler;
      text.insert(at, special);
      SCOPED_TRACE(testing::Message() << "at " << at << ": " << reference(special));
      std::string got;
      // The function appends to its target, so each round needs an empty string.
      AppendJsonString(got, text);
      ASSERT_EQ(got, reference(text));
    }
  }
}

TEST(JsonWriterTest, DirectUseNestsAndEscapesKeys) {
  // The writer hides the helper of the same name for the rest of this test.
  JsonWriter compact;
  compact.BeginObject();
  compact.Key("a<b");
  compact.BeginArray();
  // An empty array and an empty object in a row show that the writer sets the commas itself and
  // puts none inside an empty container.
  compact.BeginArray();
  compact.EndArray();
  compact.BeginObject();
  compact.EndObject();
  compact.Int(-1);
  compact.EndArray();
  compact.Key("ok");
  compact.Bool(true);
  compact.EndObject();
  // Finish is called on an rvalue: it ends the use of this writer, and the second half starts with
  // a new one.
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
  // One second more than the last of year 9999, which no longer fits the four-digit year of the
  // written form.
  late.published_at = utc(253402300800);  // 10000-01-01
  Result<std::string> got = WriteJson(late);
  // The result carries either the text or an error, so a caller does not get half a record.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument);

  // Year 0 and 9999 are still fine, also once an offset moves the local date.
  EXPECT_TRUE(WriteJson(utc(-62167219200)).has_value());
  // The same moment as above, but an hour west of UTC it is still 31 December of the year before
  // 0.
  EXPECT_FALSE(WriteJson(utc(-62167219200, 0, -3600)).has_value());
  EXPECT_TRUE(WriteJson(utc(253402300799)).has_value());

  // JSON has no notation for these values, so writing one is an error and not null or 0.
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
  // The members are chosen so that the text shows both list forms: the draft's tenants and the
  // history are empty, and the published directory is left at its default, whose tenants are
  // absent.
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
  // The other hash stays unset and is still written, as an empty text: only particular members are
  // left out when they have no value.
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
  // Default lists are absent, so they have to be set to empty ones to be written as [].
  seed.schema = 1;
  seed.buildings = std::vector<Building>{};
  seed.devices = std::vector<StoredDevice>{};
  EXPECT_EQ(compact(seed), R"({"schema":1,"buildings":[],"devices":[]})");
  EXPECT_EQ(*WriteJsonIndented(seed, "\t"),
            "{\n\t\"schema\": 1,\n\t\"buildings\": [],\n\t\"devices\": []\n}");
  // An empty indent is not the compact form: line feeds and the space after each colon remain.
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
  // The assignment goes through the base reference, so it copies the Device part alone. The hashes
  // are not taken over, and the status keeps its defaults until the next lines.
  static_cast<Device&>(view) = stored;
  view.status.revision = 3;
  view.status.version = "0.1.0";

  // Both expectations are built from this one text, so the shared members cannot drift apart
  // between the two forms.
  const std::string device =
      R"("id":"d1","name":"North TV","buildingId":"b1","pairExpires":"2025-01-01T00:15:00Z",)"
      R"("revoked":true,"createdAt":"2025-01-01T00:00:00Z")";
  EXPECT_EQ(compact(stored), "{" + device + R"(,"tokenHash":"aa","pairHash":"bb"})");
  EXPECT_EQ(compact(view), "{" + device +
                               R"(,"status":{"lastSeen":"0001-01-01T00:00:00Z","revision":3,)"
                               R"("renderedRevision":0,"rendererSeen":"0001-01-01T00:00:00Z",)"
                               R"("version":"0.1.0","platform":""}})");
  // The static type selects the table: seen as a Device, the same object is written without its
  // hashes.
  EXPECT_EQ(compact(static_cast<const Device&>(stored)), "{" + device + "}");

  StoredDevice back;
  ASSERT_TRUE(ReadJson(compact(stored), back));
  EXPECT_EQ(back, stored);
  DeviceView view_back;
  ASSERT_TRUE(ReadJson(compact(view), view_back));
  EXPECT_EQ(view_back, view);
}

TEST(JsonWriterTest, SyncResponseSnapshotLeftOutAndWeatherNull) {
  // Both optionals start absent but are written differently: the snapshot disappears with its
  // name, while the weather stays as null.
  SyncResponse r;
  r.poll_seconds = 300;
  r.server_time = utc(1735689600, 500000000);
  EXPECT_EQ(compact(r),
            R"({"weather":null,"pollSeconds":300,"serverTime":"2025-01-01T00:00:00.5Z"})");

  // Once set, the snapshot is written first, ahead of the weather. The weather's times keep their
  // own offset: 1735686000 is 23:00 UTC and is written as 16:00 at -07:00.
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

}  // namespace
}  // namespace signage
