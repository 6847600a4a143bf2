// The weather feed against a fake forecast service over real HTTPS: the two
// requests and their headers, the period choice, every way a lookup fails,
// the time limit over a redirect chain, stopping a request in flight, and
// the task's passes into the state and sync replies.
#include "signage/server/weather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_harness.h"
#include "tests/tls_server.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::TlsReply;

constexpr char kForecastPath[] = "/gridpoints/LOT/74,73/forecast/hourly";
constexpr char kForecastUrl[] = "https://api.weather.gov/gridpoints/LOT/74,73/forecast/hourly";

std::string PointsJson(std::string_view forecast_hourly = kForecastUrl) {
  // Coordinates of its own that must not reach the record.
  return R"({"type":"Feature","geometry":{"type":"Point","coordinates":[-1.5,2.5]},)"
         R"("properties":{"gridId":"LOT","forecast":"https://api.weather.gov/other",)"
         R"("forecastHourly":")" +
         std::string(forecast_hourly) + R"("}})";
}

std::string PeriodJson(std::string_view start, std::string_view end, std::string_view temperature,
                       std::string_view forecast) {
  return R"({"number":1,"startTime":")" + std::string(start) + R"(","endTime":")" +
         std::string(end) + R"(","isDaytime":false,"temperature":)" + std::string(temperature) +
         R"(,"temperatureUnit":"F","windSpeed":"10 mph","shortForecast":")" +
         std::string(forecast) + R"("})";
}

std::string ForecastJson(const std::vector<std::string>& periods) {
  std::string list;
  for (const std::string& p : periods) list += (list.empty() ? "" : ",") + p;
  return R"({"type":"Feature","properties":{"units":"us","periods":[)" + list + "]}}";
}

// Three hours in the service's own offset. The fake clock's default,
// 2025-01-01T00:00:00Z, is 18:00 there: exactly the start of the second.
std::string ThreeHours() {
  return ForecastJson({
      PeriodJson("2024-12-31T17:00:00-06:00", "2024-12-31T18:00:00-06:00", "30", "Clear"),
      PeriodJson("2024-12-31T18:00:00-06:00", "2024-12-31T19:00:00-06:00", "31", "Mostly Clear"),
      PeriodJson("2024-12-31T19:00:00-06:00", "2024-12-31T20:00:00-06:00", "32", "Partly Cloudy"),
  });
}

TlsReply Reply(int status, std::string body = "", std::string location = "") {
  TlsReply r;
  r.status = status;
  r.body = std::move(body);
  r.location = std::move(location);
  return r;
}
TlsReply Ok(std::string body) { return Reply(200, std::move(body)); }
TlsReply Redirect(int status, std::string location) {
  return Reply(status, "moved", std::move(location));
}
// The reply waits until the service is released or ends.
TlsReply Held(TlsReply r) {
  r.hold = true;
  return r;
}
// The reply comes after a delay.
TlsReply Slow(TlsReply r, milliseconds delay) {
  r.delay = delay;
  return r;
}

// The forecast service: canned replies by request target, on a TlsServer
// that holds the certificate for the real service host. "/points/" stands for
// every points request that has no reply of its own.
class FakeService {
 public:
  FakeService() {
    Set("/points/", Ok(PointsJson()));
    Set(kForecastPath, Ok(ThreeHours()));
  }
  void Set(std::string target, TlsReply reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(target)] = std::move(reply);
  }
  WeatherOptions Options(const Clock& clock) const {
    WeatherOptions o;
    o.clock = &clock;
    o.ca_file = server.ca_file();
    o.connect_to = {server.connect_to()};
    return o;
  }

 private:
  TlsReply reply(const test::TlsRequest& r) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(r.target);
    if (it == replies_.end() && r.target.starts_with("/points/")) it = replies_.find("/points/");
    return it != replies_.end() ? it->second : Reply(404, "{}");
  }

  std::mutex mu_;
  std::map<std::string, TlsReply> replies_;  // protected by mu_

 public:
  // Last, so that it stops before the replies go away.
  test::TlsServer server{[this](const test::TlsRequest& r) { return reply(r); }};
};

Directory At(double latitude, double longitude) {
  Directory d;
  d.latitude = latitude;
  d.longitude = longitude;
  d.weather_enabled = true;
  return d;
}

class ReadWeatherTest : public testing::Test {
 protected:
  Result<Weather> Read(const Directory& d = At(41.8786, -87.6251)) {
    return readWeather({}, d, service.Options(clock));
  }

  FakeClock clock;
  FakeService service;
};

TEST_F(ReadWeatherTest, MakesTheRecordFromThePeriodAndTheDirectory) {
  Result<Weather> w = Read(At(40, -105.5));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->temperature, 31);
  EXPECT_EQ(w->unit, "F");
  EXPECT_EQ(w->description, "Mostly Clear");
  // The service's own offset is kept.
  EXPECT_EQ(*FormatTime(w->as_of), "2024-12-31T18:00:00-06:00");
  EXPECT_EQ(*FormatTime(w->valid_until), "2024-12-31T19:00:00-06:00");
  EXPECT_EQ(w->latitude, 40);
  EXPECT_EQ(w->longitude, -105.5);

  const std::vector<test::TlsRequest> seen = service.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/points/40.0000,-105.5000");
  EXPECT_EQ(seen[1].target, kForecastPath);
  for (const test::TlsRequest& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.at("host"), "api.weather.gov");
    EXPECT_EQ(r.headers.at("user-agent"), "TavrelDirectory/0.1.0 (https://directory.example.com)");
    EXPECT_EQ(r.headers.at("accept"), "application/geo+json");
  }
}

TEST(PointsUrlTest, FourDecimalsAndASignWhenNegative) {
  struct Case {
    double latitude, longitude;
    std::string_view want;
  };
  const Case kCases[] = {
      {40, -105.5, "https://api.weather.gov/points/40.0000,-105.5000"},
      {0, 0, "https://api.weather.gov/points/0.0000,0.0000"},
      {41.87864, -87.62516, "https://api.weather.gov/points/41.8786,-87.6252"},
      {-33.9, 151.21, "https://api.weather.gov/points/-33.9000,151.2100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(pointsUrl(c.latitude, c.longitude), c.want);
  }
}

TEST_F(ReadWeatherTest, ChoosesTheFirstPeriodCoveringNow) {
  struct Case {
    std::string_view now;
    std::optional<int64_t> temperature;  // nullopt: no period covers now
  };
  const Case kCases[] = {
      {"2024-12-31T17:00:00-06:00", 30},       // a start is inside
      {"2024-12-31T23:59:59.999999999Z", 30},  // just before the end
      {"2025-01-01T00:00:00Z", 31},            // an end is outside: the next one
      {"2024-12-31T19:30:00-06:00", 32},
      {"2024-12-31T16:59:59Z", std::nullopt},       // all in the future
      {"2024-12-31T20:00:00-06:00", std::nullopt},  // all in the past
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.now);
    clock.Set(*ParseTime(c.now));
    Result<Weather> w = Read();
    if (c.temperature) {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->temperature, *c.temperature);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), "no current hourly weather");
    }
  }
  // Periods are taken in the order given, not sorted: the first match wins.
  service.Set(
      kForecastPath,
      Ok(ForecastJson({PeriodJson("2025-01-01T00:00:00Z", "2025-01-01T02:00:00Z", "7", "A"),
                       PeriodJson("2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z", "8", "B")})));
  clock.Set(*ParseTime("2025-01-01T00:30:00Z"));
  Result<Weather> w = Read();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->temperature, 7);
}

TEST_F(ReadWeatherTest, FailuresAndTheRequestsMadeBeforeThem) {
  const std::string points = "/points/41.8786,-87.6251";
  const std::string huge(2 * 1024 * 1024, ' ');
  struct Case {
    std::string_view name;
    std::map<std::string, TlsReply> replies;
    std::optional<std::string> error;  // nullopt: succeeds; "" any reader error
    std::vector<std::string> targets;
  };
  const std::vector<Case> kCases = {
      {"points 503", {{points, Reply(503)}}, "weather HTTP 503", {points}},
      {"forecast 404", {{kForecastPath, Reply(404)}}, "weather HTTP 404", {points, kForecastPath}},
      {"redirect to another host",
       {{points, Redirect(302, "https://api.weather.gov.example/points/1,1")}},
       "unexpected weather redirect",
       {points}},
      {"redirect to plain http",
       {{points, Redirect(301, "http://api.weather.gov/r1")}},
       "unexpected weather redirect",
       {points}},
      {"redirect with a port",
       {{points, Redirect(307, "https://api.weather.gov:443/r1")}},
       "unexpected weather redirect",
       {points}},
      {"three redirects are followed",
       {{points, Redirect(301, "/r1")},
        {"/r1", Redirect(302, "https://api.weather.gov/r2")},
        {"/r2", Redirect(307, "r3?x=1")},
        {"/r3?x=1", Ok(PointsJson())}},
       std::nullopt,
       {points, "/r1", "/r2", "/r3?x=1", kForecastPath}},
      {"a fourth is not",
       {{points, Redirect(301, "/r1")},
        {"/r1", Redirect(302, "https://api.weather.gov/r2")},
        {"/r2", Redirect(307, "r3?x=1")},
        {"/r3?x=1", Redirect(308, "/r4")},
        {"/r4", Ok(PointsJson())}},
       "unexpected weather redirect",
       {points, "/r1", "/r2", "/r3?x=1"}},
      {"forecastHourly on another host",
       {{points, Ok(PointsJson("https://forecast.example/gridpoints/LOT/74,73/forecast/hourly"))}},
       "unexpected weather endpoint",
       {points}},
      {"forecastHourly over plain http",
       {{points, Ok(PointsJson("http://api.weather.gov/gridpoints/LOT/74,73/forecast/hourly"))}},
       "unexpected weather endpoint",
       {points}},
      {"forecastHourly with a port",
       {{points,
         Ok(PointsJson("https://api.weather.gov:443/gridpoints/LOT/74,73/forecast/hourly"))}},
       "unexpected weather endpoint",
       {points}},
      {"forecastHourly in other letter case",
       {{points, Ok(PointsJson("https://API.weather.gov/gridpoints/LOT/74,73/forecast/hourly"))}},
       "unexpected weather endpoint",
       {points}},
      {"no forecastHourly",
       {{points, Ok(R"({"properties":{}})")}},
       "unexpected weather endpoint",
       {points}},
      {"a temperature with a fraction",
       {{kForecastPath, Ok(ForecastJson({PeriodJson("2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z",
                                                    "31.5", "A")}))}},
       "",
       {points, kForecastPath}},
      {"a time that is no time",
       {{kForecastPath,
         Ok(ForecastJson({PeriodJson("2025-01-01 00:00", "2025-01-01T01:00:00Z", "31", "A")}))}},
       "",
       {points, kForecastPath}},
      {"not JSON", {{points, Ok("<html>busy</html>")}}, "", {points}},
      {"a value not ended within 2 MiB",
       {{points,
         Ok(R"({"pad":")" + std::string(2 * 1024 * 1024, 'x') + R"(",)" + PointsJson().substr(1))}},
       "",
       {points}},
      {"a value ended within 2 MiB, more after it",
       {{points, Ok(PointsJson() + huge + "trailing")}},
       std::nullopt,
       {points, kForecastPath}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService fresh;
    for (const auto& [target, reply] : c.replies) fresh.Set(target, reply);
    Result<Weather> w = readWeather({}, At(41.8786, -87.6251), fresh.Options(clock));
    if (!c.error) {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_EQ(w->temperature, 31);
    } else if (c.error->empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().code(), ErrorCode::kInvalidArgument) << w.error().message();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), *c.error);
    }
    EXPECT_EQ(fresh.server.targets(), c.targets);
  }
}

TEST_F(ReadWeatherTest, TheTimeLimitCoversAFetchWithItsRedirects) {
  WeatherOptions options = service.Options(clock);
  options.timeout = milliseconds(1500);
  const milliseconds slow(600);
  // Each fetch alone fits the limit, the two together would not.
  service.Set("/points/", Slow(Ok(PointsJson()), slow));
  service.Set(kForecastPath, Slow(Ok(ThreeHours()), slow));
  Result<Weather> w = readWeather({}, At(1, 2), options);
  ASSERT_TRUE(w) << w.error().message();

  // Three slow steps of one fetch do not.
  service.Set("/points/", Slow(Redirect(302, "/r1"), slow));
  service.Set("/r1", Slow(Redirect(302, "/r2"), slow));
  service.Set("/r2", Slow(Ok(PointsJson()), slow));
  w = readWeather({}, At(1, 2), options);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::kUnavailable) << w.error().message();
}

TEST_F(ReadWeatherTest, StopAbortsARequestInFlight) {
  service.Set(kForecastPath, Held(Ok(ThreeHours())));
  std::stop_source stop;
  std::future<Result<Weather>> result = std::async(std::launch::async, [&] {
    return readWeather(stop.get_token(), At(1, 2), service.Options(clock));
  });
  ASSERT_TRUE(service.server.AwaitHeld());
  stop.request_stop();
  if (result.wait_for(seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the request went on after the stop";
    service.server.Release();
  }
  Result<Weather> w = result.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::kCancelled);
}

TEST(DueTickTest, KeepsOneMissedTickAndDropsTheRest) {
  using TP = std::chrono::steady_clock::time_point;
  const TP t0{seconds(10000)};
  const auto i = kWeatherInterval;
  struct Case {
    TP now;
    TP want;
  };
  const Case kCases[] = {
      {t0 - seconds(1), t0},                  // not yet due: wait for it
      {t0, t0},                               // due now
      {t0 + i - seconds(1), t0},              // late: at once
      {t0 + 2 * i + seconds(5), t0 + 2 * i},  // several missed: one, at once
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE((c.now - t0).count());
    EXPECT_EQ(dueTick(t0, c.now, i), c.want);
  }
}

// A ticker that ticks when the test says so and tells how often the loop
// has come to wait, that is, how many passes it has finished.
class ManualTicker final : public Ticker {
 public:
  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, stop, [this] { return ticks_ > 0; });
    if (stop.stop_requested()) return false;
    --ticks_;
    return true;
  }
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  // Blocks until n passes have finished in all.
  void AwaitPasses(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(30), [&] { return waits_ >= n; })) {
      ADD_FAILURE() << "pass " << n << " did not finish";
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waits_ = 0;  // protected by mu_
  int ticks_ = 0;  // protected by mu_
};

// The weather task on a server with the seed state, against the fake service.
class WeatherLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    seed = std::string(State().at("buildings").at(0).at("id").as_string());
    options = service.Options(h.clock);
    options.ticker = &ticker;
  }
  void Start() {
    task = std::jthread([this](std::stop_token stop) { weatherLoop(stop, *h.server, options); });
  }

  json::object State() const {
    http::Response r = h.Get("/api/state");
    EXPECT_EQ(r.status, 200) << r.body;
    return ServerHarness::Json(r).as_object();
  }
  json::object Table() const { return State().at("weather").as_object(); }
  json::object Building(std::string_view id) const {
    const json::object state = State();
    for (const json::value& b : state.at("buildings").as_array()) {
      if (b.at("id").as_string() == id) return b.as_object();
    }
    ADD_FAILURE() << "no building " << id;
    return {};
  }
  // Saves the building's draft with weather on or off and, if asked, publishes it.
  void SetWeather(std::string_view id, bool on, bool publish) {
    json::object b = Building(id);
    json::object draft = b.at("draft").as_object();
    draft["weatherEnabled"] = on;
    const int64_t version = b.at("draftVersion").as_int64();
    http::Response r = h.Post("/api/buildings/" + std::string(id) + "/save",
                              R"({"version":)" + std::to_string(version) + R"(,"directory":)" +
                                  json::serialize(draft) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    if (!publish) return;
    r = h.Post("/api/buildings/" + std::string(id) + "/publish",
               R"({"version":)" + std::to_string(version + 1) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  ServerHarness h;
  FakeService service;
  ManualTicker ticker;
  WeatherOptions options;
  std::string seed;
  std::jthread task;  // last: stopped and joined before the rest goes
};

constexpr char kSeedWeather[] =
    R"({"temperature":31,"unit":"F","description":"Mostly Clear",)"
    R"("asOf":"2024-12-31T18:00:00-06:00","validUntil":"2024-12-31T19:00:00-06:00",)"
    R"("latitude":41.8786,"longitude":-87.6251})";

TEST_F(WeatherLoopTest, PassesFillTheStateAndSyncRepliesAndFailuresKeepTheEntry) {
  EXPECT_TRUE(Table().empty());

  // A screen of the seed building, paired.
  http::Response r = h.Post("/api/devices", R"({"buildingId":")" + seed + R"(","name":"Lobby"})");
  ASSERT_EQ(r.status, 201) << r.body;
  http::Request pair =
      h.Make("POST", "/api/player/pair",
             R"({"code":")" + std::string(ServerHarness::Json(r).at("code").as_string()) + R"("})");
  r = h.Do(pair);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token(ServerHarness::Json(r).at("token").as_string());
  const auto sync = [&] {
    http::Request s = h.Make("POST", "/api/player/sync",
                             R"({"revision":1,"renderedRevision":0,)"
                             R"("rendererSeen":"0001-01-01T00:00:00Z","version":"0.1.0",)"
                             R"("platform":"windows/amd64"})");
    s.headers.Set("Authorization", "Bearer " + token);
    http::Response out = h.Do(s);
    EXPECT_EQ(out.status, 200) << out.body;
    return ServerHarness::Json(out).as_object();
  };
  EXPECT_TRUE(sync().at("weather").is_null());

  // Readers run beside the task the whole time.
  std::atomic<bool> done = false;
  std::thread readers([&] {
    while (!done) {
      State();
      sync();
    }
  });

  Start();
  ticker.AwaitPasses(1);
  const json::value want = json::parse(kSeedWeather);
  EXPECT_EQ(Table().at(seed), want);
  EXPECT_EQ(sync().at("weather"), want);
  EXPECT_EQ(service.server.targets().size(), 2u);

  // A later pass that fails, for any reason, keeps the entry as it was.
  service.Set("/points/", Reply(503));
  h.clock.Advance(std::chrono::hours(1));
  ticker.Tick();
  ticker.AwaitPasses(2);
  EXPECT_EQ(service.server.targets().size(), 3u);
  EXPECT_EQ(Table().at(seed), want);

  // The next good pass replaces it whole.
  service.Set("/points/", Ok(PointsJson()));
  ticker.Tick();
  ticker.AwaitPasses(3);
  EXPECT_EQ(Table().at(seed).at("temperature"), 32);
  EXPECT_EQ(sync().at("weather").at("asOf"), "2024-12-31T19:00:00-06:00");

  done = true;
  readers.join();
}

TEST_F(WeatherLoopTest, OnlyThePublishedDirectoryDecides) {
  // Published with weather off, the draft with it on; a second building never
  // published.
  ASSERT_NO_FATAL_FAILURE(SetWeather(seed, false, true));
  ASSERT_NO_FATAL_FAILURE(SetWeather(seed, true, false));
  http::Response r = h.Post("/api/buildings", R"({"name":"Annex"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string annex(ServerHarness::Json(r).at("id").as_string());
  EXPECT_EQ(Building(annex).at("published").at("revision").as_int64(), 0);

  Start();
  ticker.AwaitPasses(1);
  EXPECT_TRUE(service.server.targets().empty());
  EXPECT_TRUE(Table().empty());

  // Published with weather on: the next pass fetches it.
  ASSERT_NO_FATAL_FAILURE(SetWeather(seed, true, true));
  ticker.Tick();
  ticker.AwaitPasses(2);
  EXPECT_EQ(service.server.targets().size(), 2u);
  const json::value entry = Table().at(seed);
  EXPECT_EQ(entry, json::parse(kSeedWeather));

  // Switched off again: no more requests, and the entry stays.
  ASSERT_NO_FATAL_FAILURE(SetWeather(seed, false, true));
  ticker.Tick();
  ticker.AwaitPasses(3);
  EXPECT_EQ(service.server.targets().size(), 2u);
  EXPECT_EQ(Table().at(seed), entry);
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(WeatherLoopTest, StopDuringASlowReplyEndsTheTaskAtOnce) {
  service.Set(kForecastPath, Held(Ok(ThreeHours())));
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  std::stop_source stop;
  std::thread t([&] {
    weatherLoop(stop.get_token(), *h.server, options);
    ended.set_value();
  });
  ASSERT_TRUE(service.server.AwaitHeld());
  stop.request_stop();
  if (end.wait_for(seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the task went on after the stop";
    service.server.Release();
  }
  t.join();
  EXPECT_TRUE(Table().empty());
}

TEST(SteadyTickerTest, TicksOnItsIntervalAndStopsAWaitAtOnce) {
  SteadyTicker quick(milliseconds(1));
  EXPECT_TRUE(quick.Wait({}));
  EXPECT_TRUE(quick.Wait({}));

  SteadyTicker ticker(kWeatherInterval);
  std::stop_source stop;
  std::promise<void> waiting;
  std::future<bool> ticked = std::async(std::launch::async, [&] {
    waiting.set_value();
    return ticker.Wait(stop.get_token());
  });
  waiting.get_future().wait();
  stop.request_stop();
  ASSERT_EQ(ticked.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(ticked.get());
  // A stopped token never ticks.
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

}  // namespace
}  // namespace signage
