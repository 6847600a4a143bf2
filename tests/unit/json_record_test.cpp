// Field tables: bases spliced in place, and every record of the model
// through both forms and back.
#include "signage/json/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signage/json/json_reader.h"
#include "signage/model/model_json.h"
#include "tests/json_util.h"

namespace signage {

// Records that nest bases two deep, the middle one's fields placed after a
// field of the outer record's own.
struct ProbeBase {
  std::string id;
  friend bool operator==(const ProbeBase&, const ProbeBase&) = default;
};
// A defaulted comparison covers the base part too, so comparing two leaves also compares id and
// rank.
struct ProbeMiddle : ProbeBase {
  int64_t rank = 0;
  friend bool operator==(const ProbeMiddle&, const ProbeMiddle&) = default;
};
struct ProbeLeaf : ProbeMiddle {
  std::string note;
  friend bool operator==(const ProbeLeaf&, const ProbeLeaf&) = default;
};

// The tables are declared from the innermost base outwards, since a specialization must come
// before a use that would instantiate it.
template <>
inline constexpr auto kJsonTable<ProbeBase> = MakeJsonTable<ProbeBase>(JsonField<&ProbeBase::id>{
    "id"});
template <>
inline constexpr auto kJsonTable<ProbeMiddle> =
    MakeJsonTable<ProbeMiddle>(JsonBase<ProbeBase>{}, JsonField<&ProbeMiddle::rank>{"rank"});
// The order of the entries, not the layout of the C++ object, decides the written order: note
// comes first although id and rank belong to the bases.
template <>
inline constexpr auto kJsonTable<ProbeLeaf> =
    MakeJsonTable<ProbeLeaf>(JsonField<&ProbeLeaf::note>{"note"}, JsonBase<ProbeMiddle>{});

namespace {

using test::compact;
using test::utc;

TEST(JsonRecordTest, BasesOfBasesSpliceInPlace) {
  ProbeLeaf leaf;
  leaf.id = "d1";
  leaf.rank = 3;
  leaf.note = "n";
  EXPECT_EQ(compact(leaf), R"({"note":"n","id":"d1","rank":3})");
  ProbeLeaf back;
  // The input has another order and other letter case than the written form: reading finds members
  // by name, and the names of both bases count as the leaf's own.
  ASSERT_TRUE(ReadJson(R"({"RANK":3,"Id":"d1","note":"n"})", back));
  EXPECT_EQ(back, leaf);
}

// Everything a State holds survives a trip through both forms, and writing
// what was read gives the same bytes.
TEST(JsonRoundTripTest, FullState) {
  // The texts mix characters that are written as escapes, such as <, &, quotes, line feed, U+2028
  // and the control byte, with others that are written as they are.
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
  // An absent list and an empty one are different values, written as null and []. This building
  // has both: no history and no published tenants, but an empty draft list.
  Building b2{"b2", "Two", Directory{}, 1, Snapshot{}, std::nullopt};
  b2.draft.tenants = std::vector<Tenant>{};
  StoredDevice dev;
  dev.id = "d";
  dev.name = "TV";
  dev.building_id = "b1";
  // An offset that is not a whole number of hours, 5:45 or 20700 seconds, with a fraction of seven
  // digits.
  dev.pair_expires = utc(1735690500, 999999900, 5 * 3600 + 45 * 60);
  dev.revoked = true;
  // At -9:30 the local date is the day before: midnight UTC on 1 January is written as 14:30 on 31
  // December.
  dev.created_at = utc(1735689600, 0, -(9 * 3600 + 30 * 60));
  dev.token_hash = std::string(64, 'a');
  State s{1, Admin{"owner", "00ff", "ee11"}, std::vector<Building>{b1, b2},
          std::vector<StoredDevice>{dev, StoredDevice{}}};

  // No indent text stands for the compact form, so one body checks both writers.
  for (const std::optional<std::string>& indent :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    SCOPED_TRACE(indent ? "indented" : "compact");
    Result<std::string> text = indent ? WriteJsonIndented(s, *indent) : WriteJson(s);
    ASSERT_TRUE(text.has_value());
    State back;
    ASSERT_TRUE(ReadJson(*text, back));
    EXPECT_EQ(back, s);
    // Spelled out besides the comparison above, so that mixing up absent and empty fails on a line
    // that says so.
    EXPECT_FALSE((*back.buildings)[1].history.has_value());
    EXPECT_FALSE((*back.buildings)[1].published.directory.tenants.has_value());
    EXPECT_TRUE((*back.buildings)[1].draft.tenants.has_value());
    Result<std::string> again = indent ? WriteJsonIndented(back, *indent) : WriteJson(back);
    ASSERT_TRUE(again.has_value());
    // Comparing the text as well catches a difference that the records' own equality might not
    // see.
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
  // The cache nests a snapshot and the weather, so this one trip covers three tables.
  ASSERT_TRUE(ReadJson(compact(cache), cache_back));
  EXPECT_EQ(cache_back, cache);

  const PlayerConfig config{"https://directory.example.com", "d1", std::string(64, 'f')};
  PlayerConfig config_back;
  ASSERT_TRUE(ReadJson(*WriteJsonIndented(config, "  "), config_back));
  EXPECT_EQ(config_back, config);

  const SyncRequest req{3, 2, utc(1735689600, 0, 3600), "0.1.0", "windows/amd64"};
  SyncRequest req_back;
  // With unknown members refused, the read succeeds only if each name the writer puts out is one
  // the reader knows.
  ASSERT_TRUE(ReadJson(compact(req), req_back, {.refuse_unknown = true}));
  EXPECT_EQ(req_back, req);

  // An absent snapshot is left out of the text, so the read has to leave the default, absent, in
  // place.
  const SyncResponse resp{std::nullopt, w, 300, utc(1735689600)};
  SyncResponse resp_back;
  ASSERT_TRUE(ReadJson(compact(resp), resp_back));
  EXPECT_EQ(resp_back, resp);

  // A map can be the top-level value too, with records as its values and no table of its own.
  std::map<std::string, Weather> table{{"b2", w}, {"b1", w}};
  std::map<std::string, Weather> table_back;
  ASSERT_TRUE(ReadJson(compact(table), table_back));
  EXPECT_EQ(table_back, table);
}

}  // namespace
}  // namespace signage
