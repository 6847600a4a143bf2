// The replies that splice in text encoded once per state (the sync and the
// console's state) against a fresh encoding of the same values, over a table
// of states; and the encoding's one invalidation rule, a new current state.
#include "signage/base/product.h"
#include "signage/server/state_encodings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/largest_state.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/platform/tokens.h"
#include "signage/server/handlers.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

constexpr char kVersionSent[] = "0.1.0";
constexpr char kPlatformSent[] = "linux/amd64";

// The sync reply as a fresh encoding of a SyncResponse.
std::string freshSync(const Building& b, int64_t revision, const std::optional<Weather>& weather,
                      Time now) {
  SyncResponse out;
  if (revision != b.published.revision) out.snapshot = b.published;
  out.weather = weather;
  out.poll_seconds = 300;
  out.server_time = now;
  Result<std::string> text = WriteJson(out);
  return text ? *text + "\n" : text.error().message();
}

// The state reply as a fresh encoding of every value in it.
std::string freshState(const State& st, const std::map<std::string, DeviceStatus>& live,
                       const std::map<std::string, Weather>& forecasts) {
  std::vector<LiveDeviceView> devices;
  if (st.devices) {
    for (const StoredDevice& d : *st.devices) {
      LiveDeviceView v;
      static_cast<Device&>(v) = d;
      if (auto it = live.find(d.id); it != live.end()) v.status = it->second;
      v.live = false;  // no screen here ever waits
      devices.push_back(v);
    }
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("buildings");
  WriteJsonValue(w, st.buildings);
  w.Key("devices");
  WriteJsonValue(w, devices);
  w.Key("version");
  w.String(kVersion);
  w.Key("weather");
  WriteJsonValue(w, forecasts);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  return text ? *text + "\n" : text.error().message();
}

// Compares two reply texts that may run to megabytes, showing where they
// first differ rather than both in full.
void ExpectSameText(std::string_view actual, std::string_view expected) {
  if (actual == expected) return;
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const std::size_t from = at < 60 ? 0 : at - 60;
  ADD_FAILURE() << "texts of " << actual.size() << " and " << expected.size()
                << " bytes differ at byte " << at << "\n  actual:   ..." << actual.substr(from, 120)
                << "\n  expected: ..." << expected.substr(from, 120);
}

Weather forecast(int temperature) {
  Weather w;
  w.temperature = temperature;
  w.unit = "C";
  w.description = "Rain <heavy> & \"cold\"";
  w.as_of = Time::FromUnix(1735686000);
  w.valid_until = Time::FromUnix(1735689600);
  w.latitude = 52.37;
  w.longitude = 4.9;
  return w;
}

StoredDevice screen(std::string id, std::string building_id, std::string_view token) {
  StoredDevice d;
  d.id = std::move(id);
  d.name = "Lobby \xe2\x80\xa8 north";
  d.building_id = std::move(building_id);
  d.created_at = Time::FromUnix(1735600000);
  d.token_hash = hashToken(token);
  return d;
}

class StateEncodingsTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.SignIn(); }

  // Replaces the stored state by st, keeping the owner that SetUp made.
  void Store(State st) {
    ASSERT_TRUE(h_.server->store().Update([&](State& current) -> Status {
      st.admin = current.admin;
      current = st;
      return {};
    }));
  }

  http::Response Sync(std::string_view token, int64_t revision) {
    http::Request r = h_.Make("POST", "/api/player/sync",
                              R"({"revision":)" + std::to_string(revision) +
                                  R"(,"renderedRevision":)" + std::to_string(revision) +
                                  R"(,"rendererSeen":"2025-01-01T00:00:00Z","version":")" +
                                  kVersionSent + R"(","platform":")" + kPlatformSent + R"("})");
    r.headers.Set("Authorization", "Bearer " + std::string(token));
    r.headers.Set("Cookie", "");
    return h_.Do(r);
  }

  // Syncs every screen of the stored state that holds one of tokens, at its
  // building's revision and from revision 0, and compares each reply with a
  // fresh encoding; then the state reply, statuses included.
  void CheckAll(const std::vector<std::string>& tokens) {
    const std::shared_ptr<const State> st = h_.server->store().View();
    for (const std::string& token : tokens) {
      SCOPED_TRACE("token " + token.substr(0, 8));
      const StoredDevice* device = nullptr;
      if (st->devices) {
        for (const StoredDevice& d : *st->devices) {
          if (!d.revoked && d.token_hash == hashToken(token)) {
            device = &d;
            break;
          }
        }
      }
      const Building* b = device ? findBuilding(*st, device->building_id) : nullptr;
      for (int64_t revision : {b ? b->published.revision : 1, int64_t{0}}) {
        const http::Response r = Sync(token, revision);
        if (device == nullptr) {
          EXPECT_EQ(r.status, 403);
          continue;
        }
        if (b == nullptr) {
          EXPECT_EQ(r.status, 404);
          continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        const Time now = h_.clock.Now().Utc();
        const auto forecast = weather_.find(b->id);
        ExpectSameText(
            r.body, freshSync(*b, revision,
                              forecast == weather_.end() ? std::nullopt
                                                         : std::optional<Weather>(forecast->second),
                              now));
        live_[device->id] =
            DeviceStatus{now,          revision,      revision, Time::FromUnix(1735689600),
                         kVersionSent, kPlatformSent, now,      now};
        h_.clock.Advance(std::chrono::seconds(7));
      }
    }
    const http::Response r = h_.Get("/api/state");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string fresh = freshState(*h_.server->store().View(), live_, weather_);
    ExpectSameText(r.body, fresh);
    // The lighter form: the same reply with no building's history member.
    const http::Response light = h_.Get("/api/state?history=0");
    ASSERT_EQ(light.status, 200) << light.body;
    boost::json::value want = boost::json::parse(fresh);
    if (boost::json::value& buildings = want.at("buildings"); buildings.is_array()) {
      for (boost::json::value& b : buildings.as_array()) b.as_object().erase("history");
    }
    EXPECT_EQ(boost::json::parse(light.body), want);
  }

  // Stores the seed with one screen, "d1", holding token, and returns the
  // building's id.
  std::string StoreOneScreen(std::string_view token) {
    State st = *h_.server->store().View();
    const std::string id = st.buildings->front().id;
    st.devices.emplace();
    st.devices->push_back(screen("d1", id, token));
    Store(st);
    return id;
  }

  // Publishes the first building's draft through the owner's API.
  int Publish(const std::string& id) {
    const int64_t version = h_.server->store().View()->buildings->front().draft_version;
    return h_
        .Post("/api/buildings/" + id + "/publish", R"({"version":)" + std::to_string(version) + "}")
        .status;
  }

  void SetWeather(const std::string& building_id, int temperature) {
    weather_[building_id] = forecast(temperature);
    h_.server->weather().Set(building_id, weather_[building_id]);
  }

  ServerHarness h_;
  // What the server's live tables hold, kept across states as theirs are.
  std::map<std::string, DeviceStatus> live_;
  std::map<std::string, Weather> weather_;
};

TEST_F(StateEncodingsTest, RepliesEqualAFreshEncodingOverATableOfStates) {
  const std::string t1 = token(32), t2 = token(32), t3 = token(32), gone = token(32);
  const State seed = *h_.server->store().View();
  const std::string seed_id = seed.buildings->front().id;

  struct Case {
    const char* name;
    std::function<State()> state;
    std::vector<std::string> weather_for;  // building ids with a forecast
  };
  const std::vector<Case> cases = {
      {"seed, no screens", [&] { return seed; }, {}},
      {"seed, two screens, one revoked, one of a deleted building",
       [&] {
         State st = seed;
         st.devices.emplace();
         st.devices->push_back(screen("d1", seed_id, t1));
         StoredDevice revoked = screen("d2", seed_id, t2);
         revoked.revoked = true;
         st.devices->push_back(revoked);
         st.devices->push_back(screen("d3", "no-such-building", t3));
         return st;
       },
       {seed_id}},
      {"no buildings at all",
       [&] {
         State st = seed;
         st.buildings.reset();
         st.devices.emplace();
         st.devices->push_back(screen("d1", seed_id, t1));
         return st;
       },
       {}},
      {"the largest state, some screens with known tokens",
       [&] {
         State st = LargestState();
         (*st.devices)[1].token_hash = hashToken(t1);
         (*st.devices)[2].token_hash = hashToken(t2);
         (*st.devices)[2].building_id = (*st.buildings)[5].id;
         (*st.devices)[17].token_hash = hashToken(t3);  // revoked in this state
         return st;
       },
       {largest_state_detail::hex64(100).substr(0, 16),
        largest_state_detail::hex64(105).substr(0, 16)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Store(c.state()));
    for (const std::string& id : c.weather_for) SetWeather(id, static_cast<int>(id.size()));
    CheckAll({t1, t2, t3, gone});
  }
}

TEST_F(StateEncodingsTest, EveryUpdateIsSeenByTheNextReply) {
  const std::string t1 = token(32);
  const std::string id = StoreOneScreen(t1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(CheckAll({t1}));

  // A publish: the current revision moves and its snapshot with it.
  ASSERT_EQ(Publish(id), 200);
  const boost::json::value synced = ServerHarness::Json(Sync(t1, 1));
  EXPECT_EQ(synced.at("snapshot").at("revision").as_int64(), 2);
  ASSERT_NO_FATAL_FAILURE(CheckAll({t1}));

  // A revocation: the screen's token stops working at once.
  ASSERT_EQ(h_.Post("/api/devices/d1/revoke", "").status, 200);
  EXPECT_EQ(Sync(t1, 2).status, 403);
  ASSERT_NO_FATAL_FAILURE(CheckAll({t1}));
}

TEST_F(StateEncodingsTest, RepliesStayWholeWhileUpdatesSwapTheState) {
  const std::string t1 = token(32);
  const std::string id = StoreOneScreen(t1);
  ASSERT_FALSE(HasFatalFailure());

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        const http::Response r = i == 0 ? h_.Get("/api/state") : Sync(t1, 0);
        boost::system::error_code ec;
        const boost::json::value v = boost::json::parse(r.body, ec);
        if (r.status != 200 || ec || !v.is_object()) bad.fetch_add(1);
      }
    });
  }
  // No ASSERT while the readers run: they must be joined on every way out.
  for (int i = 0; i < 20 && !HasFailure(); ++i) EXPECT_EQ(Publish(id), 200);
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // After the last swap, the snapshot sent is the last one published.
  EXPECT_EQ(ServerHarness::Json(Sync(t1, 0)).at("snapshot").at("revision").as_int64(),
            h_.server->store().View()->buildings->front().published.revision);
}

TEST(EncodeStateTest, SnapshotsAndScreensFollowTheLookupsOfTheState) {
  State st = LargestState();
  // Two buildings with one id: the first is the one that lookups find; and
  // two screens with one token, where the first wins.
  (*st.buildings)[3].id = (*st.buildings)[2].id;
  (*st.devices)[3].building_id = (*st.buildings)[3].id;
  (*st.devices)[4].token_hash = (*st.devices)[3].token_hash;
  Result<std::shared_ptr<const EncodedState>> e = encodeState(std::make_shared<State>(st));
  ASSERT_TRUE(e);
  const EncodedState::Screen& screen = (*e)->screens.at((*st.devices)[3].token_hash);
  EXPECT_EQ(screen.device, &(*(*e)->state->devices)[3]);
  const Building* found = findBuilding(*(*e)->state, (*st.devices)[3].building_id);
  EXPECT_EQ(screen.building, found);
  EXPECT_EQ(screen.snapshot, *WriteJson(found->published));
  ASSERT_EQ((*e)->snapshots.size(), st.buildings->size());
  EXPECT_EQ((*e)->snapshots[3], *WriteJson((*st.buildings)[3].published));
  const auto buildings = encodeBuildings(std::make_shared<State>(st));
  ASSERT_TRUE(buildings);
  EXPECT_EQ((*buildings)->text, *WriteJson(st.buildings));
  State without = st;
  for (Building& b : *without.buildings) b.history.reset();
  const auto light = encodeBuildings(std::make_shared<State>(st), BuildingsForm::kWithoutHistory);
  ASSERT_TRUE(light);
  EXPECT_LT((*light)->text.size(), (*buildings)->text.size() / 10);
  // Each building as written whole, but for ,"history":null at its end.
  std::string want = *WriteJson(without.buildings);
  for (std::size_t at; (at = want.find(R"(,"history":null)")) != std::string::npos;) {
    want.erase(at, std::string_view(R"(,"history":null)").size());
  }
  EXPECT_EQ((*light)->text, want);
  for (const StoredDevice& d : *st.devices) {
    if (d.revoked) {
      EXPECT_EQ((*e)->screens.count(d.token_hash), 0u) << d.id;
    }
  }
}

}  // namespace
}  // namespace signage
