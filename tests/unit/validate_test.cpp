/*
 * Runs Validate over directories built by small changes to a valid one. Validate works in place:
 * it trims texts, fills in empty tenant ids and sorts the tenants, and when a check fails it stops
 * there and leaves what it has changed so far in the object. The checks go title, time zone,
 * colours, coordinates, weather label, number of rows, then the rows one by one. Two of the tests
 * are tables that pair a change or a list of rows with the expected message or order.
 */
#include "signage/model/validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace signage {
namespace {

// The messages spelled out byte for byte: the two ranges use an en dash
// (U+2013, E2 80 93), which a hyphen or a different dash must not replace.
constexpr std::string_view kTitleMsg =
    "Building title must contain 1\xE2\x80\x93"
    "64 characters.";
constexpr std::string_view kZoneMsg = "Choose a valid time zone.";
constexpr std::string_view kColorMsg = "Colors must use six-digit hexadecimal values.";
constexpr std::string_view kCoordMsg = "Invalid weather coordinates.";
constexpr std::string_view kLabelMsg = "Weather label is too long.";
// The literal is broken before 42 because a hex escape takes in all hex digits that follow;
// without the break the 4 and the 2 would be read as part of it. The title's message needs the
// same break before 64.
constexpr std::string_view kCountMsg =
    "The fixed layout supports 1\xE2\x80\x93"
    "42 tenants. Reduce the list before publishing.";
constexpr std::string_view kIdMsg = "Tenant row identifiers must be unique.";
constexpr std::string_view kRowMsg =
    "Each tenant needs a name (up to 80 characters) and a suite (up to 12 characters).";

// Tells limits in characters from limits in bytes. 64 of these are 128 bytes and still pass as a
// title, while 51 of them are 102 bytes and fail the label's limit of 100 bytes.
constexpr std::string_view kTwoByte = "é";  // two bytes, one character

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The base that tests change from. It must pass Validate as it stands, otherwise a case could fail
// for a reason other than its own change. Its tenants are already trimmed and in sorted order.
Directory validDirectory() {
  Directory d;
  d.title = "Harbor Point";
  d.timezone = "America/Chicago";
  d.background = "#102030";
  d.foreground = "#FFFFFF";
  d.weather_label = "Chicago Loop";
  d.latitude = 41.8781;
  d.longitude = -87.6298;
  d.weather_enabled = true;
  d.tenants = std::vector<Tenant>{
      {"t1", "100", "Acme Dental"},
      {"t2", "210", "Birch & Co. Law"},
      {"t3", "305", "Cobalt Studio"},
  };
  return d;
}

// Rows that are valid in themselves: ids are unique and suites stay short (the last of 43 is
// "row-42", "42", "Tenant 42"), so only their number can fail.
std::vector<Tenant> rowsOf(int n) {
  std::vector<Tenant> rows;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    rows.push_back({"row-" + k, k, "Tenant " + k});
  }
  return rows;
}

// True for an empty string, so callers check the length as well.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One check per case: the change made to a valid directory and the message it
// must fail with, or an empty message when it must still pass.
TEST(ValidateTest, EachCheckAcceptsAndRefusesItsBoundaries) {
  struct Case {
    std::string_view what;
    std::function<void(Directory&)> change;
    std::string_view want;
  };
  // NaN makes each ordered comparison false, so a check written as "below -90 or above 90" would
  // let it through. These cases hold the range check to a form that refuses it.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // Title, suite and name are trimmed before they are measured: two blanks, 64 letters and a tab
  // pass as a title. Label, ids, zone and colours are taken as they are, so a blank at either end
  // counts against them. A lone FF byte is not valid UTF-8 but counts as a character, so that
  // title is not empty. Within a row the id is checked before the name, and a row is finished
  // before the next begins, as the last case shows.
  const Case kCases[] = {
      {"valid as built", [](Directory&) {}, ""},

      {"title 64 two-byte characters", [](Directory& d) { d.title = repeat(kTwoByte, 64); }, ""},
      {"title 65 two-byte characters", [](Directory& d) { d.title = repeat(kTwoByte, 65); },
       kTitleMsg},
      {"title 64 plus blanks", [](Directory& d) { d.title = "  " + repeat("a", 64) + "\t"; }, ""},
      {"title empty", [](Directory& d) { d.title = ""; }, kTitleMsg},
      {"title only white space",
       [](Directory& d) { d.title = " \t\xE3\x80\x80\xC2\xA0"; },  // U+3000, U+00A0
       kTitleMsg},
      {"title one invalid byte", [](Directory& d) { d.title = "\xFF"; }, ""},

      {"zone empty", [](Directory& d) { d.timezone = ""; }, ""},
      {"zone UTC", [](Directory& d) { d.timezone = "UTC"; }, ""},
      {"zone Local", [](Directory& d) { d.timezone = "Local"; }, ""},
      {"zone link name", [](Directory& d) { d.timezone = "US/Central"; }, ""},
      {"zone Etc/GMT+5", [](Directory& d) { d.timezone = "Etc/GMT+5"; }, ""},
      {"zone lower case", [](Directory& d) { d.timezone = "america/chicago"; }, kZoneMsg},
      {"zone utc", [](Directory& d) { d.timezone = "utc"; }, kZoneMsg},
      {"zone local", [](Directory& d) { d.timezone = "local"; }, kZoneMsg},
      {"zone trailing blank", [](Directory& d) { d.timezone = "America/Chicago "; }, kZoneMsg},
      {"zone trailing line feed", [](Directory& d) { d.timezone = "America/Chicago\n"; }, kZoneMsg},
      {"zone area only", [](Directory& d) { d.timezone = "America"; }, kZoneMsg},
      {"zone made up", [](Directory& d) { d.timezone = "Mars/Olympus"; }, kZoneMsg},

      {"colors upper", [](Directory& d) { d.background = d.foreground = "#ABCDEF"; }, ""},
      {"colors lower", [](Directory& d) { d.background = d.foreground = "#abcdef"; }, ""},
      {"background three digits", [](Directory& d) { d.background = "#abc"; }, kColorMsg},
      {"background blank before", [](Directory& d) { d.background = " #abcdef"; }, kColorMsg},
      {"background line feed after", [](Directory& d) { d.background = "#abcdef\n"; }, kColorMsg},
      {"background not hex", [](Directory& d) { d.background = "#abcdeg"; }, kColorMsg},
      {"background no hash", [](Directory& d) { d.background = "0abcdef"; }, kColorMsg},
      {"background eight digits", [](Directory& d) { d.background = "#abcdef00"; }, kColorMsg},
      {"background empty", [](Directory& d) { d.background = ""; }, kColorMsg},
      {"foreground bad", [](Directory& d) { d.foreground = "white"; }, kColorMsg},

      {"latitude 90", [](Directory& d) { d.latitude = 90; }, ""},
      {"latitude -90", [](Directory& d) { d.latitude = -90; }, ""},
      {"longitude 180", [](Directory& d) { d.longitude = 180; }, ""},
      {"longitude -180", [](Directory& d) { d.longitude = -180; }, ""},
      {"latitude 90.0001", [](Directory& d) { d.latitude = 90.0001; }, kCoordMsg},
      {"latitude -90.0001", [](Directory& d) { d.latitude = -90.0001; }, kCoordMsg},
      {"longitude 180.0001", [](Directory& d) { d.longitude = 180.0001; }, kCoordMsg},
      {"longitude -180.0001", [](Directory& d) { d.longitude = -180.0001; }, kCoordMsg},
      {"latitude out, weather off",
       [](Directory& d) {
         // Turning the weather off does not skip the range check, so coordinates that passed are
         // in range when it is turned on again.
         d.weather_enabled = false;
         d.latitude = 91;
       },
       kCoordMsg},
      {"latitude NaN", [kNaN](Directory& d) { d.latitude = kNaN; }, kCoordMsg},
      {"longitude NaN", [kNaN](Directory& d) { d.longitude = kNaN; }, kCoordMsg},
      {"latitude infinite", [kInf](Directory& d) { d.latitude = kInf; }, kCoordMsg},
      {"longitude -infinite", [kInf](Directory& d) { d.longitude = -kInf; }, kCoordMsg},

      {"label empty", [](Directory& d) { d.weather_label = ""; }, ""},
      {"label 100 ASCII", [](Directory& d) { d.weather_label = repeat("a", 100); }, ""},
      {"label 101 ASCII", [](Directory& d) { d.weather_label = repeat("a", 101); }, kLabelMsg},
      {"label 50 two-byte", [](Directory& d) { d.weather_label = repeat(kTwoByte, 50); }, ""},
      {"label 51 two-byte (102 bytes)",
       [](Directory& d) { d.weather_label = repeat(kTwoByte, 51); }, kLabelMsg},
      {"label 99 ASCII plus two blanks, not trimmed",
       [](Directory& d) { d.weather_label = " " + repeat("a", 99) + " "; }, kLabelMsg},

      {"rows absent", [](Directory& d) { d.tenants.reset(); }, kCountMsg},
      {"rows empty", [](Directory& d) { d.tenants->clear(); }, kCountMsg},
      {"rows 1", [](Directory& d) { d.tenants = rowsOf(1); }, ""},
      {"rows 42", [](Directory& d) { d.tenants = rowsOf(42); }, ""},
      {"rows 43", [](Directory& d) { d.tenants = rowsOf(43); }, kCountMsg},

      {"id with blank inside", [](Directory& d) { (*d.tenants)[1].id = "t 2"; }, kIdMsg},
      {"id with blank around, not trimmed", [](Directory& d) { (*d.tenants)[1].id = " t2"; },
       kIdMsg},
      {"id with line feed after", [](Directory& d) { (*d.tenants)[1].id = "t2\n"; }, kIdMsg},
      {"id non-ASCII letter", [](Directory& d) { (*d.tenants)[1].id = "t\xC3\xA9"; }, kIdMsg},
      {"id with dot", [](Directory& d) { (*d.tenants)[1].id = "t.2"; }, kIdMsg},
      {"id every allowed kind", [](Directory& d) { (*d.tenants)[1].id = "aZ09_-"; }, ""},
      {"id 80 characters", [](Directory& d) { (*d.tenants)[1].id = repeat("x", 80); }, ""},
      {"id 81 characters", [](Directory& d) { (*d.tenants)[1].id = repeat("x", 81); }, kIdMsg},
      {"ids differing in case", [](Directory& d) { (*d.tenants)[1].id = "T1"; }, ""},
      {"id repeated", [](Directory& d) { (*d.tenants)[2].id = "t1"; }, kIdMsg},
      {"bad id before bad name",
       [](Directory& d) {
         (*d.tenants)[0] = {"bad id", "1", ""};
       },
       kIdMsg},

      {"suite only blanks", [](Directory& d) { (*d.tenants)[1].suite = "   "; }, kRowMsg},
      {"suite empty", [](Directory& d) { (*d.tenants)[1].suite = ""; }, kRowMsg},
      {"suite 12 two-byte", [](Directory& d) { (*d.tenants)[1].suite = repeat(kTwoByte, 12); }, ""},
      {"suite 13 two-byte", [](Directory& d) { (*d.tenants)[1].suite = repeat(kTwoByte, 13); },
       kRowMsg},
      {"suite 12 plus blanks",
       [](Directory& d) { (*d.tenants)[1].suite = "\t" + repeat("9", 12) + " "; }, ""},
      {"name empty", [](Directory& d) { (*d.tenants)[1].name = ""; }, kRowMsg},
      {"name only U+3000", [](Directory& d) { (*d.tenants)[1].name = "\xE3\x80\x80"; }, kRowMsg},
      {"name 80 two-byte", [](Directory& d) { (*d.tenants)[1].name = repeat(kTwoByte, 80); }, ""},
      {"name 81 two-byte", [](Directory& d) { (*d.tenants)[1].name = repeat(kTwoByte, 81); },
       kRowMsg},

      // The first failing check wins.
      {"bad title and zone",
       [](Directory& d) {
         // Two faults at once, so the message shows which check runs first. Swapping two
         // neighbouring checks in Validate breaks one of these cases.
         d.title = "";
         d.timezone = "x";
       },
       kTitleMsg},
      {"bad zone and colour",
       [](Directory& d) {
         d.timezone = "x";
         d.background = "x";
       },
       kZoneMsg},
      {"bad colour and coordinates",
       [](Directory& d) {
         d.foreground = "x";
         d.latitude = 100;
       },
       kColorMsg},
      {"bad coordinates and label",
       [](Directory& d) {
         d.longitude = 200;
         d.weather_label = repeat("a", 101);
       },
       kCoordMsg},
      {"bad label and rows",
       [](Directory& d) {
         d.weather_label = repeat("a", 101);
         d.tenants.reset();
       },
       kLabelMsg},
      {"bad row name, then bad id in a later row",
       [](Directory& d) {
         (*d.tenants)[0].name = "";
         (*d.tenants)[1].id = "bad id";
       },
       kRowMsg},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, since Validate changes its argument even when it fails.
    Directory d = validDirectory();
    c.change(d);
    Status s = Validate(d);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
      // The failures in this table share one code, so only the message tells them apart.
      EXPECT_EQ(s.error().code(), ErrorCode::kInvalidArgument);
    }
  }
}

TEST(ValidateTest, TrimsTextsButNotIdsColoursOrLabel) {
  Directory d = validDirectory();
  // The title starts with blanks and U+3000 and ends with a line feed. Only the ends are trimmed,
  // so the two blanks inside stay.
  d.title = " \xE3\x80\x80 Harbor  Point\n";
  d.weather_label = " Loop ";
  // The name is wrapped in U+00A0 and U+2028, so trimming has to know Unicode white space and not
  // just ASCII.
  d.tenants = std::vector<Tenant>{{"t1", "\t100 ", "\xC2\xA0Zenith Dental\xE2\x80\xA8"}};
  ASSERT_TRUE(Validate(d));
  EXPECT_EQ(d.title, "Harbor  Point");
  EXPECT_EQ(d.weather_label, " Loop ");
  EXPECT_EQ((*d.tenants)[0], (Tenant{"t1", "100", "Zenith Dental"}));
}

TEST(ValidateTest, FillsEmptyIdsWithFreshTokens) {
  Directory d = validDirectory();
  (*d.tenants)[0].id = "";
  (*d.tenants)[2].id = "";
  ASSERT_TRUE(Validate(d));
  std::vector<std::string> filled;
  // Validate also sorts, so the new ids are found by leaving out t2 and not by position.
  for (const Tenant& t : *d.tenants) {
    if (t.id != "t2") filled.push_back(t.id);
  }
  ASSERT_EQ(filled.size(), 2u);
  for (const std::string& id : filled) {
    SCOPED_TRACE(id);
    // 16 lower-case hex digits also fit the characters and the length allowed for ids, so a filled
    // id passes when the directory is validated again.
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(isLowerHex(id));
  }
  // Both rows came in with the same empty id; distinct tokens are what keeps the ids unique.
  EXPECT_NE(filled[0], filled[1]);
}

TEST(ValidateTest, SortsStablyByUpperCasedNameThenSuiteBytes) {
  struct Case {
    std::string_view what;
    std::vector<Tenant> rows;
    std::vector<std::string> want_ids;
  };
  // Names are compared upper-cased, then suites as plain bytes, and then input order decides. In
  // the first case Alpha and alpha are both ALPHA, so suite 1 goes before suite 2 and the result
  // is a, A, b. STRASSE would sort before STRASZ, but a kept ß starts with byte C3, above S, so sz
  // comes last. É (C3 89) follows Z (5A) in the same way.
  const Case kCases[] = {
      {"letter case ties broken by suite",
       {{"b", "1", "beta"}, {"A", "2", "Alpha"}, {"a", "1", "alpha"}},
       {"a", "A", "b"}},
      {"letter case ties with equal suites keep their order",
       {{"b", "1", "beta"}, {"A", "1", "Alpha"}, {"a", "1", "alpha"}},
       {"A", "a", "b"}},
      {"same, other input order",
       {{"a", "1", "alpha"}, {"b", "1", "beta"}, {"A", "1", "Alpha"}},
       {"a", "A", "b"}},
      {"suites compared by bytes: 10 before 9",
       {{"s9", "9", "Same"}, {"s10", "10", "Same"}, {"s100", "100", "Same"}},
       {"s10", "s100", "s9"}},
      {"suites not upper-cased: B before a",
       {{"lo", "a", "Same"}, {"up", "B", "Same"}},
       {"up", "lo"}},
      {"names compared by UTF-8 bytes: Z before É",
       {{"e", "1", "élan"}, {"z", "1", "Zeta"}, {"y", "1", "yield"}},
       {"y", "z", "e"}},
      {"ß is not upper-cased to SS", {{"sz", "1", "Straße"}, {"sc", "1", "Strasz"}}, {"sc", "sz"}},
      // ß (C3 9F) sorts before Ω (CE A9); as ẞ (E1 BA 9E) it would sort after.
      {"ß is not upper-cased to ẞ", {{"omega", "1", "Ω"}, {"sharp", "1", "ß"}}, {"sharp", "omega"}},
      // Raw bytes would put Ω (CE A9) before ς (CF 82); upper-cased, ς is Σ (CE A3).
      {"Greek by simple upper case: ς sorts as Σ",
       {{"omega", "1", "Ω"}, {"sigma", "1", "ς"}},
       {"sigma", "omega"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Directory d = validDirectory();
    d.tenants = c.rows;
    ASSERT_TRUE(Validate(d));
    std::vector<std::string> ids;
    for (const Tenant& t : *d.tenants) ids.push_back(t.id);
    EXPECT_EQ(ids, c.want_ids);
  }
}

TEST(ValidateTest, NormalisationStaysWhenALaterCheckFails) {
  // The names run from z down to w, so a sort would show. The blanks around suites and names show
  // how far trimming got, and the two empty ids how far filling got.
  const std::vector<Tenant> untidy = {
      {"z", " 9 ", " zulu "},
      {"", " 8 ", " yankee "},
      {"x", " 7 ", " "},  // fails: empty name after trimming
      {"", " 6 ", " whiskey "},
  };

  {
    SCOPED_TRACE("colour fails: title trimmed, rows untouched");
    Directory d = validDirectory();
    d.title = "  Harbor Point  ";
    // Five digits fail the colour check, which runs after the title is trimmed and before the rows
    // are looked at.
    d.background = "#12345";
    d.tenants = untidy;
    ASSERT_FALSE(Validate(d));
    EXPECT_EQ(d.title, "Harbor Point");
    EXPECT_EQ(*d.tenants, untidy);
  }
  {
    SCOPED_TRACE("third row fails: rows one to three trimmed, the fourth untouched, no sort");
    Directory d = validDirectory();
    d.tenants = untidy;
    Status s = Validate(d);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kRowMsg);
    const std::vector<Tenant>& rows = *d.tenants;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (Tenant{"z", "9", "zulu"}));
    EXPECT_EQ(rows[1].suite, "8");
    EXPECT_EQ(rows[1].name, "yankee");
    // The second row came in with an empty id; its token is already in place because the row was
    // finished before the third one failed.
    EXPECT_EQ(rows[1].id.size(), 16u);
    EXPECT_TRUE(isLowerHex(rows[1].id));
    EXPECT_EQ(rows[2], (Tenant{"x", "7", ""}));
    // Still with its blanks and its empty id, and still last, since sorting waits until all rows
    // have passed.
    EXPECT_EQ(rows[3], untidy[3]);
  }
  {
    SCOPED_TRACE("repeated id fails at the second of them");
    Directory d = validDirectory();
    d.tenants = std::vector<Tenant>{{"a", " 1 ", "one"}, {"a", " 2 ", "two"}, {"c", " 3 ", "x"}};
    ASSERT_FALSE(Validate(d));
    // The second row is trimmed before its repeated id is refused, so its suite has changed
    // although the row fails; the third is not reached.
    EXPECT_EQ((*d.tenants)[1].suite, "2");
    EXPECT_EQ((*d.tenants)[2].suite, " 3 ");
  }
}

TEST(ValidateTest, PassingTwiceChangesNothingMore) {
  Directory d = validDirectory();
  // The first pass trims, fills both ids and puts a before b. The second must keep those ids and
  // that order, so a directory that was validated once does not look changed when it is validated
  // again.
  d.tenants = std::vector<Tenant>{{"", " 2 ", "b"}, {"", "1", " a"}};
  ASSERT_TRUE(Validate(d));
  const Directory once = d;
  ASSERT_TRUE(Validate(d));
  EXPECT_EQ(d, once);
}

}  // namespace
}  // namespace signage
