// The weather feed over a scripted HTTPS client: the two requests and their
// headers, the period choice, every way a lookup fails, the time limit over a
// redirect chain (on a fake clock), stopping a request in flight, and the
// task's passes into the state and sync replies. The real clients, over
// loopback and TLS, are tested in https_client_test.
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

#include "tests/scripted_https_client.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ScriptedHttpsClient;
using test::ScriptedStep;
using test::SentRequest;

// The seed building's coordinates, and where its lookup goes.
constexpr char kPointsUrl[] = "https://api.weather.gov/points/41.8786,-87.6251";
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

ScriptedStep Reply(int status, std::string body = "", std::string location = "") {
  return ScriptedStep{.reply = HttpsReply{.status = status,
                                          .location = std::move(location),
                                          .body = std::move(body),
                                          .body_truncated = false}};
}
ScriptedStep Ok(std::string body) { return Reply(200, std::move(body)); }
ScriptedStep Redirect(int status, std::string location) {
  return Reply(status, "moved", std::move(location));
}
// The transport fails.
ScriptedStep Fails(Error why) { return ScriptedStep{.reply = std::move(why)}; }
// The reply waits until the call is stopped.
ScriptedStep Held(ScriptedStep s) {
  s.hold = true;
  return s;
}
// The reply comes after d on the client's clock.
ScriptedStep Takes(ScriptedStep s, milliseconds d) {
  s.takes = d;
  return s;
}

// The forecast service's good replies for the seed building's coordinates.
void ScriptGoodService(ScriptedHttpsClient& service) {
  service.Set(kPointsUrl, Ok(PointsJson()));
  service.Set(kForecastUrl, Ok(ThreeHours()));
}

Directory At(double latitude, double longitude) {
  Directory d;
  d.latitude = latitude;
  d.longitude = longitude;
  d.weather_enabled = true;
  return d;
}

class ReadWeatherTest : public testing::Test {
 protected:
  void SetUp() override { ScriptGoodService(service); }
  WeatherOptions Options() {
    WeatherOptions o;
    o.clock = &clock;
    o.monotonic_clock = &clock;
    return o;
  }
  Result<Weather> Read(const Directory& d = At(41.8786, -87.6251)) {
    return readWeather({}, service, d, Options());
  }

  FakeClock clock;
  ScriptedHttpsClient service{&clock};
};

TEST_F(ReadWeatherTest, MakesTheRecordFromThePeriodAndTheDirectory) {
  service.Set("https://api.weather.gov/points/40.0000,-105.5000", Ok(PointsJson()));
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

  const std::vector<SentRequest> sent = service.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.url, "https://api.weather.gov/points/40.0000,-105.5000");
  EXPECT_EQ(sent[1].request.url, kForecastUrl);
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {"User-Agent", "TavrelDirectory/0.1.0 (https://directory.example.com)"},
      {"Accept", "application/geo+json"}};
  for (const SentRequest& s : sent) {
    SCOPED_TRACE(s.request.url);
    EXPECT_EQ(s.request.method, "GET");
    EXPECT_EQ(s.request.headers, want_headers);
    EXPECT_EQ(s.request.body, "");
    EXPECT_EQ(s.max_body, 2u * 1024 * 1024);
    // No time has passed: each fetch has its whole limit.
    EXPECT_EQ(s.request.timeout, milliseconds(20000));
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
      kForecastUrl,
      Ok(ForecastJson({PeriodJson("2025-01-01T00:00:00Z", "2025-01-01T02:00:00Z", "7", "A"),
                       PeriodJson("2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z", "8", "B")})));
  clock.Set(*ParseTime("2025-01-01T00:30:00Z"));
  Result<Weather> w = Read();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->temperature, 7);
}

TEST_F(ReadWeatherTest, FailuresAndTheRequestsMadeBeforeThem) {
  const std::string points = kPointsUrl;
  const std::string forecast = kForecastUrl;
  const std::string host = "https://api.weather.gov";
  const std::string huge(2 * 1024 * 1024, ' ');
  struct Case {
    std::string_view name;
    std::map<std::string, ScriptedStep> steps;
    std::optional<std::string> error;  // nullopt: succeeds; "" any reader error
    std::vector<std::string> urls;
  };
  const std::vector<Case> kCases = {
      {"points 503", {{points, Reply(503)}}, "weather HTTP 503", {points}},
      {"forecast 404", {{forecast, Reply(404)}}, "weather HTTP 404", {points, forecast}},
      {"no connection: the transport's error as it is",
       {{points, Fails(Error::Unavailable("Couldn't connect to server"))}},
       "Couldn't connect to server",
       {points}},
      {"the transport's error on the forecast",
       {{forecast, Fails(Error::Unavailable("SSL peer certificate was not OK"))}},
       "SSL peer certificate was not OK",
       {points, forecast}},
      {"a redirect without a Location is a final status",
       {{points, Redirect(302, "")}},
       "weather HTTP 302",
       {points}},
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
      {"redirect to a network path elsewhere",
       {{points, Redirect(303, "//forecast.example/r1")}},
       "unexpected weather redirect",
       {points}},
      {"three redirects are followed",
       {{points, Redirect(301, "/r1")},
        {host + "/r1", Redirect(302, "https://api.weather.gov/r2")},
        {host + "/r2", Redirect(307, "r3?x=1")},
        {host + "/r3?x=1", Ok(PointsJson())}},
       std::nullopt,
       {points, host + "/r1", host + "/r2", host + "/r3?x=1", forecast}},
      {"a fourth is not",
       {{points, Redirect(301, "/r1")},
        {host + "/r1", Redirect(302, "https://api.weather.gov/r2")},
        {host + "/r2", Redirect(307, "r3?x=1")},
        {host + "/r3?x=1", Redirect(308, "/r4")},
        {host + "/r4", Ok(PointsJson())}},
       "unexpected weather redirect",
       {points, host + "/r1", host + "/r2", host + "/r3?x=1"}},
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
       {{forecast, Ok(ForecastJson({PeriodJson("2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z",
                                               "31.5", "A")}))}},
       "",
       {points, forecast}},
      {"a time that is no time",
       {{forecast,
         Ok(ForecastJson({PeriodJson("2025-01-01 00:00", "2025-01-01T01:00:00Z", "31", "A")}))}},
       "",
       {points, forecast}},
      {"not JSON", {{points, Ok("<html>busy</html>")}}, "", {points}},
      {"a value not ended within 2 MiB",
       {{points,
         Ok(R"({"pad":")" + std::string(2 * 1024 * 1024, 'x') + R"(",)" + PointsJson().substr(1))}},
       "",
       {points}},
      {"a value ended within 2 MiB, more after it",
       {{points, Ok(PointsJson() + huge + "trailing")}},
       std::nullopt,
       {points, forecast}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpsClient fresh;
    ScriptGoodService(fresh);
    for (const auto& [url, step] : c.steps) fresh.Set(url, step);
    Result<Weather> w = readWeather({}, fresh, At(41.8786, -87.6251), Options());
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
    EXPECT_EQ(fresh.urls(), c.urls);
  }
}

TEST_F(ReadWeatherTest, TheTimeLimitCoversAFetchWithItsRedirects) {
  const std::string points = kPointsUrl;
  const std::string host = "https://api.weather.gov";
  const milliseconds slow(600);
  struct Case {
    std::string_view name;
    milliseconds limit;
    std::map<std::string, ScriptedStep> steps;
    std::optional<std::string> error;  // nullopt: succeeds
    std::vector<milliseconds> limits;  // the time limit of each request sent
  };
  const std::vector<Case> kCases = {
      {"each fetch alone fits, the two together would not",
       milliseconds(1500),
       {{points, Takes(Ok(PointsJson()), slow)}, {kForecastUrl, Takes(Ok(ThreeHours()), slow)}},
       std::nullopt,
       {milliseconds(1500), milliseconds(1500)}},
      {"redirects get what is left, and the last runs into it",
       milliseconds(1500),
       {{points, Takes(Redirect(302, "/r1"), slow)},
        {host + "/r1", Takes(Redirect(302, "/r2"), slow)},
        {host + "/r2", Takes(Ok(PointsJson()), slow)}},
       "the operation timed out",
       {milliseconds(1500), milliseconds(900), milliseconds(300)}},
      {"no time left: the next request is not sent",
       milliseconds(1200),
       {{points, Takes(Redirect(302, "/r1"), slow)},
        {host + "/r1", Takes(Redirect(302, "/r2"), slow)}},
       "weather request timed out",
       {milliseconds(1200), milliseconds(600)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpsClient fresh(&clock);
    ScriptGoodService(fresh);
    for (const auto& [url, step] : c.steps) fresh.Set(url, step);
    WeatherOptions options = Options();
    options.timeout = c.limit;
    Result<Weather> w = readWeather({}, fresh, At(41.8786, -87.6251), options);
    if (!c.error) {
      ASSERT_TRUE(w) << w.error().message();
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().code(), ErrorCode::kUnavailable);
      EXPECT_EQ(w.error().message(), *c.error);
    }
    std::vector<milliseconds> limits;
    for (const SentRequest& s : fresh.sent()) {
      limits.push_back(s.request.timeout.value_or(milliseconds(-1)));
    }
    EXPECT_EQ(limits, c.limits);
  }
}

TEST_F(ReadWeatherTest, StopAbortsARequestInFlight) {
  service.Set(kForecastUrl, Held(Ok(ThreeHours())));
  std::stop_source stop;
  std::future<Result<Weather>> result = std::async(std::launch::async, [&] {
    return readWeather(stop.get_token(), service, At(41.8786, -87.6251), Options());
  });
  ASSERT_TRUE(service.AwaitHeld());
  stop.request_stop();
  ASSERT_EQ(result.wait_for(seconds(30)), std::future_status::ready)
      << "the request went on after the stop";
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

// The loop's waits, ticked when the test says so whatever time the loop asks
// to wait; tells how often the loop has come to wait, that is, how many
// passes it has finished.
class ManualTicker {
 public:
  Waiter AsWaiter() {
    return [this](std::stop_token stop, milliseconds) { return Wait(stop); };
  }
  bool Wait(std::stop_token stop) {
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

// The weather task on a server with the seed state, against the scripted
// service.
class WeatherLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    seed = std::string(State().at("buildings").at(0).at("id").as_string());
    ScriptGoodService(service);
    options.clock = &h.clock;
    options.monotonic_clock = &h.clock;
    options.wait = ticker.AsWaiter();
  }
  void Run(std::stop_token stop) {
    weatherLoop(stop, h.server->store(), h.server->weather(), service, options);
  }
  void Start() {
    task = std::jthread([this](std::stop_token stop) { Run(stop); });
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
  ScriptedHttpsClient service;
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
  EXPECT_EQ(service.urls().size(), 2u);

  // A later pass that fails, for any reason, keeps the entry as it was.
  service.Set(kPointsUrl, Reply(503));
  h.clock.Advance(std::chrono::hours(1));
  ticker.Tick();
  ticker.AwaitPasses(2);
  EXPECT_EQ(service.urls().size(), 3u);
  EXPECT_EQ(Table().at(seed), want);

  // The next good pass replaces it whole.
  service.Set(kPointsUrl, Ok(PointsJson()));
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
  EXPECT_TRUE(service.urls().empty());
  EXPECT_TRUE(Table().empty());

  // Published with weather on: the next pass fetches it.
  ASSERT_NO_FATAL_FAILURE(SetWeather(seed, true, true));
  ticker.Tick();
  ticker.AwaitPasses(2);
  EXPECT_EQ(service.urls().size(), 2u);
  const json::value entry = Table().at(seed);
  EXPECT_EQ(entry, json::parse(kSeedWeather));

  // Switched off again: no more requests, and the entry stays.
  ASSERT_NO_FATAL_FAILURE(SetWeather(seed, false, true));
  ticker.Tick();
  ticker.AwaitPasses(3);
  EXPECT_EQ(service.urls().size(), 2u);
  EXPECT_EQ(Table().at(seed), entry);
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(WeatherLoopTest, StopDuringASlowReplyEndsTheTaskAtOnce) {
  service.Set(kForecastUrl, Held(Ok(ThreeHours())));
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  std::stop_source stop;
  std::thread t([&] {
    Run(stop.get_token());
    ended.set_value();
  });
  ASSERT_TRUE(service.AwaitHeld());
  stop.request_stop();
  EXPECT_EQ(end.wait_for(seconds(30)), std::future_status::ready)
      << "the task went on after the stop";
  t.join();
  EXPECT_TRUE(Table().empty());
}

// The waits the loop asks for on the fake clock: a tick every
// kWeatherInterval from the end of the first pass; a tick that passes during
// a pass is kept, so the next pass starts at once, and those beyond it are
// dropped.
TEST_F(WeatherLoopTest, WaitsForTheTicksOfItsGrid) {
  // How long each pass after a wait takes: the waiter moves the clock by the
  // wait and by that.
  const seconds kPassTime[] = {seconds(100), seconds(1000), seconds(0), seconds(2000), seconds(0)};
  std::vector<milliseconds> waits;
  std::stop_source stop;
  options.wait = [&](std::stop_token, milliseconds d) {
    const std::size_t i = waits.size();
    waits.push_back(d);
    if (i == std::size(kPassTime)) {
      stop.request_stop();
      return false;
    }
    h.clock.Advance(d + kPassTime[i]);
    return true;
  };
  Run(stop.get_token());
  const std::vector<milliseconds> want = {seconds(900), seconds(800), seconds(0),
                                          seconds(800), seconds(0),   seconds(700)};
  EXPECT_EQ(waits, want);
}

// The real waiter: a stop while the loop waits for its next tick ends the
// task at once.
TEST_F(WeatherLoopTest, StopDuringTheWaitForATickEndsTheTaskAtOnce) {
  std::promise<void> waiting;
  options.wait = [&](std::stop_token stop, milliseconds d) {
    waiting.set_value();
    return waitFor(stop, d);
  };
  std::stop_source stop;
  std::future<void> ended = std::async(std::launch::async, [&] { Run(stop.get_token()); });
  waiting.get_future().wait();
  stop.request_stop();
  EXPECT_EQ(ended.wait_for(seconds(30)), std::future_status::ready)
      << "the task went on after the stop";
}

}  // namespace
}  // namespace signage
