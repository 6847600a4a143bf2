// The owner's editing endpoints driven through the server: the state reply,
// new buildings and their limits, draft saves with the optimistic version,
// publishing with its bounded history, and restoring. Failed state writes
// are in write_failure_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace json = boost::json;

// A valid directory as the console would send it: rows given out of order and
// without ids, so that the stored form shows validation's normalisation.
std::string directoryJson(std::string_view title, int rows = 2) {
  // Counts down, so two rows come out as " 102 " Tenant B2 and then " 101 " Tenant A1, with blanks
  // around the suite. The letter starts again at A after 26 rows, but the number keeps each name
  // distinct. The title goes in unescaped, which lets a test pass JSON escapes through it.
  std::string tenants;
  for (int i = rows; i >= 1; --i) {
    if (!tenants.empty()) tenants += ",";
    tenants += R"({"id":"","suite":" )" + std::to_string(100 + i) + R"( ","name":"Tenant )" +
               std::string(1, char('A' + (i - 1) % 26)) + std::to_string(i) + R"("})";
  }
  return R"({"title":")" + std::string(title) +
         R"(","timezone":"America/Chicago","background":"#112233","foreground":"#ffffff",)"
         R"("weatherLabel":"","latitude":0,"longitude":0,"weatherEnabled":false,"tenants":[)" +
         tenants + "]}";
}

// Gives each test a signed-in owner on a harness of its own, plus short calls for the editing
// routes. The helpers read through /api/state, so the tests check what a client would see and not
// the server's inner state. Save, Publish and Restore return the raw reply, because many tests
// expect them to be refused.
class BuildingTest : public testing::Test {
 protected:
  // A sign-in that fails is fatal here, and GoogleTest then skips the test body, which could only
  // produce misleading 401 errors.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(h.SignIn()); }

  json::object StateJson() const { return h.StateJson(); }
  // Returns a copy, as the parsed state ends with the call. For an unknown id it records a failure
  // and returns an empty object, on which a later at() throws.
  json::object BuildingJson(std::string_view id) const {
    const json::object state = StateJson();
    for (const json::value& b : state.at("buildings").as_array()) {
      if (b.at("id").as_string() == id) return b.as_object();
    }
    ADD_FAILURE() << "no building " << id;
    return {};
  }
  // Relies on the seed building being first in the list; buildings made later are added after it.
  std::string SeedId() const {
    return std::string(StateJson().at("buildings").as_array().at(0).at("id").as_string());
  }
  // Returns the new id, or an empty string after recording a failure when the reply is not 201.
  // The name is put into the JSON unescaped.
  std::string NewBuilding(std::string_view name) const {
    http::Response r = h.Post("/api/buildings", R"({"name":")" + std::string(name) + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(ServerHarness::Json(r).at("id").as_string()) : "";
  }
  // The version is the draft version the caller last saw, not the one wanted next: saving with 1
  // stores version 2. The directory must already be JSON text, because it is pasted into the body
  // as it stands.
  http::Response Save(std::string_view id, int64_t version, std::string_view directory) const {
    return h.Post("/api/buildings/" + std::string(id) + "/save",
                  R"({"version":)" + std::to_string(version) + R"(,"directory":)" +
                      std::string(directory) + "}");
  }
  // Takes the current draft version and leaves it unchanged, so the same number works for repeated
  // publishes.
  http::Response Publish(std::string_view id, int64_t version) const {
    return h.Post("/api/buildings/" + std::string(id) + "/publish",
                  R"({"version":)" + std::to_string(version) + "}");
  }
  // Mind the order of the two numbers: first the published revision to copy, then the current
  // draft version.
  http::Response Restore(std::string_view id, int64_t revision, int64_t version) const {
    return h.Post("/api/buildings/" + std::string(id) + "/restore",
                  R"({"revision":)" + std::to_string(revision) + R"(,"version":)" +
                      std::to_string(version) + "}");
  }

  ServerHarness h;
};

// True for an empty string as well, so callers check the length separately.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(BuildingTest, StateReplyListsEverythingButSecrets) {
  http::Response r = h.Get("/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  const json::object o = ServerHarness::Json(r).as_object();
  std::vector<std::string> keys;
  // The parsed object keeps its members in the order they were read, so this list fixes the order
  // in the reply as well as the names.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"buildings", "devices", "version", "weather"}));
  EXPECT_NE(r.body.find(R"("devices":[],"version":"0.1.0","weather":{}})"), std::string::npos)
      << r.body;
  // The seed building, complete with its draft, version and history.
  const json::object& seed = o.at("buildings").as_array().at(0).as_object();
  EXPECT_EQ(seed.at("draftVersion").as_int64(), 1);
  EXPECT_EQ(seed.at("published").at("revision").as_int64(), 1);
  EXPECT_TRUE(seed.at("history").as_array().empty());
  EXPECT_EQ(seed.at("draft").at("tenants").as_array().size(), 36u);
  // Searches the whole text, so a secret would be found at any depth, as a name or inside a value.
  // The search minds case, hence both spellings of hash.
  for (std::string_view secret : {"admin", "salt", "hash", "Hash", "token"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }

  Weather weather;
  weather.temperature = 71;
  // Put straight into the server's weather store under the building's id, so the test needs no
  // outside service. The reply must then hold one entry, under that same id.
  h.server->weather().Set(SeedId(), weather);
  const json::object w = StateJson().at("weather").as_object();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w.at(SeedId()).at("temperature").as_int64(), 71);
}

// The console's lighter state: the complete reply without the buildings'
// history members, with the same cursor; the history comes with the building
// on its own route. Both are the owner's alone.
TEST_F(BuildingTest, StateWithoutHistoriesAndOneBuildingWhole) {
  const std::string id = SeedId();
  // Publishing does not change the draft version, so both calls pass 1. The seed goes from
  // revision 1 to 3, which leaves revisions 1 and 2 in the history to be left out.
  ASSERT_EQ(Publish(id, 1).status, 200);
  ASSERT_EQ(Publish(id, 1).status, 200);
  const http::Response full = h.Get("/api/state");
  const http::Response light = h.Get("/api/state?history=0");
  ASSERT_EQ(full.status, 200);
  ASSERT_EQ(light.status, 200) << light.body;
  EXPECT_EQ(light.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(light.headers.Get("X-Events-Cursor").empty());
  // Both replies come from the same unchanged state, so a client that loads the light form can
  // follow events from the same point as one that loaded the full form.
  EXPECT_EQ(light.headers.Get("X-Events-Cursor"), full.headers.Get("X-Events-Cursor"));
  json::object want = ServerHarness::Json(full).as_object();
  // Copied before the loop below erases the histories, because the route for a single building
  // must still return them.
  const json::object whole_seed = want.at("buildings").at(0).as_object();
  ASSERT_EQ(whole_seed.at("history").as_array().size(), 2u);
  for (json::value& b : want.at("buildings").as_array()) b.as_object().erase("history");
  // Compares parsed objects, where the order of members does not count. The text search after it
  // makes sure that no history member is left at any level.
  EXPECT_EQ(ServerHarness::Json(light).as_object(), want);
  EXPECT_EQ(light.body.find("\"history\""), std::string::npos);

  // Any other query is the complete reply, byte for byte.
  for (std::string_view query : {"history=1", "history", "history=", "other=0"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(h.Get("/api/state?" + std::string(query)).body, full.body);
  }

  const http::Response building = h.Get("/api/buildings/" + id);
  ASSERT_EQ(building.status, 200);
  EXPECT_EQ(ServerHarness::Json(building).as_object(), whole_seed);
  const http::Response missing = h.Get("/api/buildings/no-such-building");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ServerHarness::Error(missing), "Building not found.");

  // Without the session both routes must refuse, and the refusal must not carry an events cursor
  // either.
  h.session_id.clear();
  for (const std::string& path : {std::string("/api/state?history=0"), "/api/buildings/" + id}) {
    SCOPED_TRACE(path);
    const http::Response r = h.Get(path);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ServerHarness::Error(r), "Please sign in.");
    EXPECT_FALSE(r.headers.Has("X-Events-Cursor"));
  }
}

TEST_F(BuildingTest, NewBuildingIsTrimmedUnpublishedAndEmpty) {
  http::Response r = h.Post("/api/buildings", R"({"name":" \t Tower  "})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id(ServerHarness::Json(r).at("id").as_string());
  EXPECT_EQ(r.body, R"({"id":")" + id + "\"}\n");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(isLowerHex(id));

  const json::object b = BuildingJson(id);
  // Compares the serialized text, so member order counts too. A building that was never published
  // has revision 0, the zero time and an empty directory whose tenants are null, while the new
  // draft has an empty list; a client has to cope with both.
  EXPECT_EQ(json::serialize(b),
            R"({"id":")" + id +
                R"(","name":"Tower",)"
                R"("draft":{"title":"TOWER","timezone":"America/Chicago","background":"#4f7345",)"
                R"("foreground":"#d4ecc8","weatherLabel":"","latitude":0,"longitude":0,)"
                R"("weatherEnabled":false,"tenants":[]},"draftVersion":1,)"
                R"("published":{"revision":0,"publishedAt":"0001-01-01T00:00:00Z",)"
                R"("directory":{"title":"","timezone":"","background":"","foreground":"",)"
                R"("weatherLabel":"","latitude":0,"longitude":0,"weatherEnabled":false,)"
                R"("tenants":null}},"history":[]})");
  // Upper-casing is Unicode-aware, and the name keeps its own case.
  const std::string other = NewBuilding("Église Tower");
  EXPECT_EQ(BuildingJson(other).at("draft").at("title").as_string(), "ÉGLISE TOWER");
  EXPECT_EQ(BuildingJson(other).at("name").as_string(), "Église Tower");
}

// The length is counted in bytes after trimming. 30 euro signs take 90 bytes and are refused, 32
// umlauts take exactly 64 and pass, and 64 letters with blanks around them pass as well.
TEST_F(BuildingTest, NewBuildingNameIsOneTo64Bytes) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string kNameError = "Enter a building name (up to 64 characters).";
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "€";  // 30 characters, 90 bytes
  std::string umlauts;
  for (int i = 0; i < 32; ++i) umlauts += "ü";  // 64 bytes
  const Case kCases[] = {
      {R"({"name":")" + std::string(64, 'n') + R"("})", 201, ""},
      {R"({"name":"  )" + std::string(64, 'n') + R"(  "})", 201, ""},
      {R"({"name":")" + umlauts + R"("})", 201, ""},
      {R"({"name":")" + std::string(65, 'n') + R"("})", 400, kNameError},
      {R"({"name":")" + euros + R"("})", 400, kNameError},
      {R"({"name":"   "})", 400, kNameError},
      {R"({"name":"\u3000"})", 400, kNameError},
      {R"({})", 400, kNameError},
      {R"({"name":"A","extra":1})", 400, "Invalid or oversized request."},
      {R"({"name":5})", 400, "Invalid or oversized request."},
      {R"({"name":"A"} {})", 400, "Invalid request body."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // Read again for each case, because the accepted ones add a building and so change the count.
    const size_t before = StateJson().at("buildings").as_array().size();
    http::Response r = h.Post("/api/buildings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(ServerHarness::Error(r), c.error);
      EXPECT_EQ(StateJson().at("buildings").as_array().size(), before);
    }
  }
}

TEST_F(BuildingTest, AtMostTwentyBuildings) {
  // Starts at 2 because the seed is the first building: 19 more make 20, and the next request is
  // refused.
  for (int i = 2; i <= 20; ++i) NewBuilding("Building " + std::to_string(i));
  http::Response r = h.Post("/api/buildings", R"({"name":"One too many"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ServerHarness::Error(r), "The installation supports up to 20 buildings.");
  const json::array list = StateJson().at("buildings").as_array();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.at(19).at("name").as_string(), "Building 20");  // creation order
}

TEST_F(BuildingTest, SaveStoresTheNormalisedDraftAndBumpsTheVersion) {
  const std::string id = SeedId();
  // Kept to show later that a save touches the draft alone. Visitors see the published snapshot,
  // so it must not move until a publish.
  const json::object before = BuildingJson(id);
  http::Response r = Save(id, 1, directoryJson("  Plaza  "));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"version\":2}\n");

  const json::object b = BuildingJson(id);
  EXPECT_EQ(b.at("draftVersion").as_int64(), 2);
  const json::object& draft = b.at("draft").as_object();
  EXPECT_EQ(draft.at("title").as_string(), "Plaza");
  const json::array& rows = draft.at("tenants").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(0).at("name").as_string(), "Tenant A1");  // sorted
  EXPECT_EQ(rows.at(0).at("suite").as_string(), "101");       // trimmed
  EXPECT_EQ(rows.at(0).at("id").as_string().size(), 16u);     // given an id
  // Saving reaches neither the published snapshot nor the history.
  EXPECT_EQ(b.at("published"), before.at("published"));
  EXPECT_EQ(b.at("history"), before.at("history"));

  // The second editor, still on version 1, loses and the first draft stays.
  r = Save(id, 1, directoryJson("Other"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ServerHarness::Error(r), "Another editor changed this draft. Reload before saving.");
  EXPECT_EQ(BuildingJson(id).at("draft"), b.at("draft"));
  // Version 2 is still current, so the refused save did not use up a number.
  EXPECT_EQ(Save(id, 2, directoryJson("Third")).body, "{\"version\":3}\n");
}

// The order of the checks shows in which error wins when several apply: the directory first, then
// the building, then the version.
TEST_F(BuildingTest, SaveValidatesBeforeLookingAtTheBuilding) {
  const std::string id = SeedId();
  const std::string kBadTitle = directoryJson("");
  const std::string kTitleError = "Building title must contain 1–64 characters.";
  struct Case {
    std::string id;
    int64_t version;
    std::string directory;
    int status;
    std::string error;
  };
  // The first row has a bad title and a wrong version and reports the title. The fourth has an
  // unknown building and a wrong version and reports the building. The 43 rows are one over the
  // layout's limit, and the unknown member "bogus" is refused while the body is read.
  const Case kCases[] = {
      {id, 7, kBadTitle, 400, kTitleError},
      {"nosuchbuilding00", 1, kBadTitle, 400, kTitleError},
      {"nosuchbuilding00", 1, directoryJson("Plaza"), 409, "Building not found."},
      {"nosuchbuilding00", 7, directoryJson("Plaza"), 409, "Building not found."},
      {id, 7, directoryJson("Plaza"), 409,
       "Another editor changed this draft. Reload before saving."},
      {id, 1, directoryJson("Plaza", 43), 400,
       "The fixed layout supports 1–42 tenants. Reduce the list before publishing."},
      {id, 1, R"({"title":"x","bogus":1})", 400, "Invalid or oversized request."},
  };
  const json::object before = BuildingJson(id);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id + " v" + std::to_string(c.version) + " " + c.directory.substr(0, 40));
    http::Response r = Save(c.id, c.version, c.directory);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ServerHarness::Error(r), c.error);
  }
  // One comparison after the loop covers all the rows: none of the refused saves may have changed
  // the draft or its version.
  EXPECT_EQ(BuildingJson(id), before);
}

// A publish copies the draft into a new snapshot with the next revision number and the time, and
// moves the snapshot it replaces into the history.
TEST_F(BuildingTest, PublishMakesTheNextRevisionAndKeepsTheDraftVersion) {
  const std::string id = NewBuilding("Tower");
  // No tenants yet: validation refuses, and the building stays unpublished.
  http::Response r = Publish(id, 1);
  // Version 1 is the right one here, so the refusal is about the empty tenant list and not about a
  // conflict.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ServerHarness::Error(r),
            "The fixed layout supports 1–42 tenants. Reduce the list before publishing.");
  EXPECT_EQ(BuildingJson(id).at("published").at("revision").as_int64(), 0);

  ASSERT_EQ(Save(id, 1, directoryJson("Tower")).status, 200);
  // The save just before raised the draft to version 2, so 1 is now out of date.
  r = Publish(id, 1);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ServerHarness::Error(r), "The draft changed. Reload before publishing.");
  r = Publish("nosuchbuilding00", 2);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ServerHarness::Error(r), "Building not found.");

  r = Publish(id, 2);
  ASSERT_EQ(r.status, 200) << r.body;
  json::object b = BuildingJson(id);
  // The fake clock stands still between calls, so this is the exact time that the publish stored.
  const std::string now = *FormatTime(h.clock.Now());
  // The expected directory is built from the draft read back from the state, so the snapshot must
  // equal it, generated tenant ids included.
  EXPECT_EQ(r.body, R"({"revision":1,"publishedAt":")" + now + R"(","directory":)" +
                        json::serialize(b.at("draft")) + "}\n");
  EXPECT_EQ(b.at("published"), ServerHarness::Json(r));
  // The revision 0 placeholder is not a real snapshot, so the first publish puts nothing into the
  // history.
  EXPECT_TRUE(b.at("history").as_array().empty());
  EXPECT_EQ(b.at("draftVersion").as_int64(), 2);

  // An unchanged draft still makes a new revision; the old one moves to history.
  h.clock.Advance(std::chrono::minutes(1));
  r = Publish(id, 2);
  ASSERT_EQ(r.status, 200) << r.body;
  b = BuildingJson(id);
  EXPECT_EQ(b.at("published").at("revision").as_int64(), 2);
  // The new revision has the later time, while the entry in the history keeps the time of its own
  // publish.
  EXPECT_EQ(b.at("published").at("publishedAt").as_string(), *FormatTime(h.clock.Now()));
  ASSERT_EQ(b.at("history").as_array().size(), 1u);
  EXPECT_EQ(b.at("history").at(0).at("revision").as_int64(), 1);
  EXPECT_EQ(b.at("history").at(0).at("publishedAt").as_string(), now);
  // A save right after a publish uses the version the publish used.
  EXPECT_EQ(Save(id, 2, directoryJson("Tower")).status, 200);
}

TEST_F(BuildingTest, HistoryKeepsTheNewestThirty) {
  const std::string id = NewBuilding("Tower");
  ASSERT_EQ(Save(id, 1, directoryJson("Tower")).status, 200);
  // Of 32 revisions the last is the published one, which leaves 1 to 31 for the history. The limit
  // of 30 drops revision 1, so the list runs from 2 to 31, oldest first, and index i holds
  // revision i + 2.
  for (int i = 1; i <= 32; ++i) {
    h.clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(Publish(id, 2).status, 200) << i;
  }
  const json::object b = BuildingJson(id);
  EXPECT_EQ(b.at("published").at("revision").as_int64(), 32);
  const json::array& history = b.at("history").as_array();
  ASSERT_EQ(history.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(history.at(i).at("revision").as_int64(), i + 2);

  // Revision 1 has fallen off the end and can no longer be restored, though the draft version
  // given is right.
  http::Response r = Restore(id, 1, 2);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ServerHarness::Error(r), "Published version not found.");
  // The oldest kept entry can still be restored, and doing so raises the draft version to 3. The
  // next call therefore passes 3, and finds revision 32 in the published snapshot, since it is not
  // in the history.
  EXPECT_EQ(Restore(id, 2, 2).status, 200);
  EXPECT_EQ(Restore(id, 32, 3).status, 200);
}

TEST_F(BuildingTest, RestoreCopiesASnapshotIntoTheDraft) {
  const std::string id = NewBuilding("Tower");
  // The three saves take the draft version from 1 to 4, and the two publishes leave it alone.
  // Revision 2 is then published, revision 1 is in the history, and the draft differs from both,
  // so a restore from either is visible.
  ASSERT_EQ(Save(id, 1, directoryJson("First")).status, 200);
  ASSERT_EQ(Publish(id, 2).status, 200);
  ASSERT_EQ(Save(id, 2, directoryJson("Second", 3)).status, 200);
  ASSERT_EQ(Publish(id, 3).status, 200);
  ASSERT_EQ(Save(id, 3, directoryJson("Draft only")).status, 200);
  const json::object before = BuildingJson(id);  // draftVersion 4

  struct Case {
    int64_t revision;
    int64_t version;
    std::string error;
  };
  // Revisions 0, -1 and 3 were never made, and are refused although version 4 is right. Revision 1
  // exists, but version 3 is one behind the draft, so that call is refused as a conflict.
  const Case kRefused[] = {
      {0, 4, "Published version not found."},
      {-1, 4, "Published version not found."},
      {3, 4, "Published version not found."},
      {1, 3, "The draft changed. Reload before restoring."},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(testing::Message() << "revision " << c.revision << " version " << c.version);
    http::Response r = Restore(id, c.revision, c.version);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(ServerHarness::Error(r), c.error);
  }
  EXPECT_EQ(ServerHarness::Error(Restore("nosuchbuilding00", 1, 4)), "Building not found.");
  // None of the refused restores may have changed the draft, its version or the history.
  EXPECT_EQ(BuildingJson(id), before);

  // From the history, then the current revision; published and history stay.
  http::Response r = Restore(id, 1, 4);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  json::object b = BuildingJson(id);
  EXPECT_EQ(b.at("draft"), before.at("history").at(0).at("directory"));
  // A restore counts as a change to the draft, so the version goes from 4 to 5. An editor who
  // still has the old text open then gets a conflict and cannot silently overwrite the restored
  // one.
  EXPECT_EQ(b.at("draftVersion").as_int64(), 5);
  EXPECT_EQ(b.at("published"), before.at("published"));
  EXPECT_EQ(b.at("history"), before.at("history"));

  ASSERT_EQ(Restore(id, 2, 5).status, 200);
  b = BuildingJson(id);
  EXPECT_EQ(b.at("draft"), before.at("published").at("directory"));
  EXPECT_EQ(b.at("draftVersion").as_int64(), 6);
  // A save with the version from before the restore conflicts.
  EXPECT_EQ(Save(id, 5, directoryJson("Late")).status, 409);
}

// A browser's JSON.stringify writes a lone surrogate as an escape; the save
// reads it as U+FFFD and succeeds, and a restart opens the file it wrote.
TEST_F(BuildingTest, SaveWithALoneSurrogateEscapeStoresAReplacementCharacter) {
  const std::string id = SeedId();
  http::Response r = Save(id, 1, directoryJson(R"(Caf\u00e9 \ud83d\ude00 \ud800)"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BuildingJson(id).at("draft").at("title").as_string(),
            "Caf\u00e9 \U0001F600 \uFFFD");
  // A second server on the same data folder has to parse the saved file, so the check covers what
  // was written to disk and not only what the first server held in memory.
  ServerHarness restarted("http://127.0.0.1:9870", h.data());
  ASSERT_NO_FATAL_FAILURE(restarted.LogIn());
  EXPECT_EQ(ServerHarness::Json(restarted.Get("/api/state"))
                .at("buildings")
                .at(0)
                .at("draft")
                .at("title")
                .as_string(),
            "Caf\u00e9 \U0001F600 \uFFFD");
}

// A history read as null stays null through the first publish, which puts
// nothing into it; the second publish makes it a list of one.
TEST(BuildingHistoryTest, AHistoryReadAsNullIsWrittenBackAsNull) {
  TempDir tmp;
  const std::filesystem::path data = tmp.path() / "data";
  std::string id;
  {
    // The block ends this server before the test edits state.json, so nothing is serving from the
    // file while it is changed by hand.
    ServerHarness h("http://127.0.0.1:9870", data);
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    http::Response r = h.Post("/api/buildings", R"({"name":"Tower"})");
    ASSERT_EQ(r.status, 201) << r.body;
    id = std::string(ServerHarness::Json(r).at("id").as_string());
    ASSERT_EQ(h.Post("/api/buildings/" + id + "/save",
                     R"({"version":1,"directory":)" + directoryJson("Tower") + "}")
                  .status,
              200);
  }
  State state;
  ASSERT_TRUE(ReadJson(*readFile(data / "state.json"), state));
  // The seed and Tower. The size check makes index 1, used from here on, certain to be Tower.
  ASSERT_EQ(state.buildings->size(), 2u);
  (*state.buildings)[1].history.reset();
  // Written with read and write permission for the owner alone. The new server below reads this
  // null history when it starts.
  ASSERT_TRUE(atomicWrite(data / "state.json", *WriteJsonIndented(state, "  "),
                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));

  ServerHarness h("http://127.0.0.1:9870", data);
  ASSERT_NO_FATAL_FAILURE(h.LogIn());
  // Reads and parses the file afresh at each call, so every check sees what the latest publish
  // wrote.
  const auto onDisk = [&] {
    State read;
    EXPECT_TRUE(ReadJson(*readFile(data / "state.json"), read));
    return read;
  };
  // Version 2, because the save in the first block raised the draft from 1. Tower had no published
  // revision before this, so there is nothing to move into the history.
  ASSERT_EQ(h.Post("/api/buildings/" + id + "/publish", R"({"version":2})").status, 200);
  EXPECT_EQ((*onDisk().buildings)[1].history, std::nullopt);
  EXPECT_TRUE(
      ServerHarness::Json(h.Get("/api/state")).at("buildings").at(1).at("history").is_null());
  // The seed's history, read as [], stays [].
  EXPECT_EQ((*onDisk().buildings)[0].history, std::vector<Snapshot>{});

  h.clock.Advance(std::chrono::minutes(1));
  ASSERT_EQ(h.Post("/api/buildings/" + id + "/publish", R"({"version":2})").status, 200);
  // Copied out of the temporary State that onDisk returns, which is gone once this statement ends.
  const std::optional<std::vector<Snapshot>> after = (*onDisk().buildings)[1].history;
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  // The second publish moved revision 1 here, which is the first time this history gets an entry.
  EXPECT_EQ((*after)[0].revision, 1);
}

TEST_F(BuildingTest, RacingSavesWithOneVersionLetExactlyOneThrough) {
  const std::string id = SeedId();
  // The round number is also the draft version: each round has exactly one successful save, so
  // round 1 starts at version 1 and leaves 2 for the next.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    // Holds both threads until the two have arrived, so that the saves overlap as closely as
    // possible.
    StartLine start(2);
    http::Response replies[2];
    std::thread editors[2];
    for (int i = 0; i < 2; ++i) {
      // The loop variable i is captured by value because it changes while the thread runs. The
      // rest is shared by reference, which holds because both threads are joined within the round.
      // Each thread writes only its own reply, so the array needs no lock.
      editors[i] = std::thread([&, i] {
        start.ArriveAndWait();
        replies[i] = Save(id, round, directoryJson("Editor " + std::to_string(i)));
      });
    }
    for (std::thread& t : editors) t.join();
    // If neither save succeeded, winner is 1 and the check for 200 fails; if both did, the check
    // for 409 fails. So the pair of checks proves that exactly one got through.
    const int winner = replies[0].status == 200 ? 0 : 1;
    EXPECT_EQ(replies[winner].status, 200);
    EXPECT_EQ(replies[1 - winner].status, 409);
    EXPECT_EQ(ServerHarness::Error(replies[1 - winner]),
              "Another editor changed this draft. Reload before saving.");
    // The stored title must be the winner's and the version one higher, so the loser's save left
    // no trace in the draft.
    const json::object b = BuildingJson(id);
    EXPECT_EQ(b.at("draftVersion").as_int64(), round + 1);
    EXPECT_EQ(b.at("draft").at("title").as_string(), "Editor " + std::to_string(winner));
  }
}

}  // namespace
}  // namespace signage
