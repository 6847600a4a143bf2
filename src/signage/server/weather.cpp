#include "signage/server/weather.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "signage/base/product.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/net/url.h"

namespace signage {
namespace {

constexpr std::size_t kMaxReplyBytes = 2 * 1024 * 1024;
// Requests in one fetch, the first included: at most three redirects.
constexpr int kMaxRequests = 4;

constexpr char kUnexpectedEndpoint[] = "unexpected weather endpoint";
constexpr char kUnexpectedRedirect[] = "unexpected weather redirect";

// The members of the service's replies that are read; all others are skipped.
struct PointsProperties {
  std::string forecast_hourly;
};
struct PointsReply {
  PointsProperties properties;
};
struct Period {
  Time start_time;
  Time end_time;
  int64_t temperature = 0;
  std::string temperature_unit;
  std::string short_forecast;
};
struct ForecastProperties {
  std::vector<Period> periods;
};
struct ForecastReply {
  ForecastProperties properties;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<PointsProperties> = MakeJsonTable<PointsProperties>(
    JsonField<&PointsProperties::forecast_hourly>{"forecastHourly"});
template <>
inline constexpr auto kJsonTable<PointsReply> =
    MakeJsonTable<PointsReply>(JsonField<&PointsReply::properties>{"properties"});
template <>
inline constexpr auto kJsonTable<Period> = MakeJsonTable<Period>(
    JsonField<&Period::start_time>{"startTime"}, JsonField<&Period::end_time>{"endTime"},
    JsonField<&Period::temperature>{"temperature"},
    JsonField<&Period::temperature_unit>{"temperatureUnit"},
    JsonField<&Period::short_forecast>{"shortForecast"});
template <>
inline constexpr auto kJsonTable<ForecastProperties> =
    MakeJsonTable<ForecastProperties>(JsonField<&ForecastProperties::periods>{"periods"});
template <>
inline constexpr auto kJsonTable<ForecastReply> =
    MakeJsonTable<ForecastReply>(JsonField<&ForecastReply::properties>{"properties"});

namespace {

// https on the service host exactly: no port, same letter case.
bool isServiceUrl(std::string_view text) {
  Result<Url> u = ParseUrl(text);
  return u && u->scheme == "https" && u->host == kWeatherHost;
}

// The URL that the reference `ref` (a Location value) names when read
// against `base`, an absolute URL that passed isServiceUrl. Only the forms a
// server sends are told apart: absolute, network-path, absolute-path,
// query-only and relative-path; dot segments are left for the check and the
// transport, since the host cannot change through them.
std::string resolveReference(const Url& base, std::string_view ref) {
  if (const std::size_t hash = ref.find('#'); hash != std::string_view::npos) {
    ref = ref.substr(0, hash);
  }
  const std::size_t colon = ref.find(':');
  const std::size_t delim = ref.find_first_of("/?");
  if (colon != std::string_view::npos && colon < delim) return std::string(ref);  // has a scheme
  const std::string origin = base.scheme + "://" + base.host;
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  if (ref.starts_with("/")) return origin + std::string(ref);
  const std::string path = base.path.empty() ? "/" : base.path;
  if (ref.empty()) return origin + path + (base.has_query ? "?" + base.query : "");
  if (ref.starts_with("?")) return origin + path + std::string(ref);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(ref);
}

std::string userAgent() {
  return std::string(kProductName) + "/" + kVersion + " (" + kDefaultServerOrigin + ")";
}

// GETs url from the service and returns the body of its 200 reply, at most
// kMaxReplyBytes of it. The time limit covers the whole chain of redirects.
Result<std::string> fetch(std::stop_token stop, HttpsClient& client, std::string url,
                          const WeatherOptions& options) {
  if (!isServiceUrl(url)) return Error::InvalidArgument(kUnexpectedEndpoint);
  const MonotonicClock& clock = *options.monotonic_clock;
  const auto deadline = clock.SteadyNow() + options.timeout;
  for (int made = 1;; ++made) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.SteadyNow());
    if (left <= std::chrono::milliseconds::zero()) {
      return Error::Unavailable("weather request timed out");
    }
    HttpsRequest req;
    req.url = url;
    req.headers = {{"User-Agent", userAgent()}, {"Accept", "application/geo+json"}};
    req.timeout = left;
    Result<HttpsReply> reply = client.Send(req, kMaxReplyBytes, stop);
    if (!reply) return reply.error();
    // A redirect without a Location falls through to the status check.
    if (isRedirect(*reply)) {
      const std::string target = resolveReference(*ParseUrl(url), reply->location);
      if (made >= kMaxRequests || !isServiceUrl(target)) {
        return Error::Unavailable(kUnexpectedRedirect);
      }
      url = target;
      continue;
    }
    if (reply->status != 200) {
      return Error::Unavailable("weather HTTP " + std::to_string(reply->status));
    }
    return std::move(reply->body);
  }
}

// Reads the one JSON value at the start of body; what follows it is ignored.
template <class T>
Result<T> readReply(std::string_view body) {
  T out;
  Result<std::size_t> end = ReadJsonValue(body, out);
  if (!end) return end.error();
  return out;
}

}  // namespace

std::string pointsUrl(double latitude, double longitude) {
  char path[96];
  std::snprintf(path, sizeof path, "/points/%.4f,%.4f", latitude, longitude);
  return std::string("https://") + kWeatherHost + path;
}

Result<std::string> forecastUrlOf(std::string_view points_body) {
  Result<PointsReply> points = readReply<PointsReply>(points_body);
  if (!points) return points.error();
  return std::move(points->properties.forecast_hourly);
}

Result<Weather> currentWeather(std::string_view forecast_body, const Time& now,
                               const Directory& directory) {
  Result<ForecastReply> forecast = readReply<ForecastReply>(forecast_body);
  if (!forecast) return forecast.error();
  for (const Period& p : forecast->properties.periods) {
    if (p.start_time.After(now) || !p.end_time.After(now)) continue;
    return Weather{.temperature = p.temperature,
                   .unit = p.temperature_unit,
                   .description = p.short_forecast,
                   .as_of = p.start_time,
                   .valid_until = p.end_time,
                   .latitude = directory.latitude,
                   .longitude = directory.longitude};
  }
  return Error::NotFound("no current hourly weather");
}

Result<Weather> readWeather(std::stop_token stop, HttpsClient& client, const Directory& directory,
                            const WeatherOptions& options) {
  Result<std::string> points_body =
      fetch(stop, client, pointsUrl(directory.latitude, directory.longitude), options);
  if (!points_body) return points_body.error();
  Result<std::string> forecast_url = forecastUrlOf(*points_body);
  if (!forecast_url) return forecast_url.error();
  Result<std::string> forecast_body = fetch(stop, client, *forecast_url, options);
  if (!forecast_body) return forecast_body.error();
  return currentWeather(*forecast_body, options.clock->Now(), directory);
}

void refreshWeather(std::stop_token stop, const Store& store, WeatherTable& table,
                    HttpsClient& client, const WeatherOptions& options) {
  const std::shared_ptr<const State> state = store.View();
  if (!state->buildings) return;
  for (const Building& b : *state->buildings) {
    if (stop.stop_requested()) return;
    // The published directory decides, never the draft; revision 0 was never
    // published.
    const Directory& d = b.published.directory;
    if (b.published.revision == 0 || !d.weather_enabled) continue;
    Result<Weather> w = readWeather(stop, client, d, options);
    // A failure keeps the old entry, and nobody is told: the readers judge
    // how old an entry may be.
    if (!w || stop.stop_requested()) continue;
    table.Set(b.id, std::move(*w));
  }
}

void weatherLoop(std::stop_token stop, const Store& store, WeatherTable& table, HttpsClient& client,
                 const WeatherOptions& options) {
  refreshWeather(stop, store, table, client, options);
  const MonotonicClock& clock = *options.monotonic_clock;
  auto next = clock.SteadyNow() + kWeatherInterval;  // the first tick not yet passed
  for (;;) {
    const auto now = clock.SteadyNow();
    const auto due = dueTick(next, now, kWeatherInterval);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    if (!options.wait(stop, std::max(left, std::chrono::milliseconds::zero()))) return;
    next = due + kWeatherInterval;
    refreshWeather(stop, store, table, client, options);
  }
}

std::chrono::steady_clock::time_point dueTick(std::chrono::steady_clock::time_point next,
                                              std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration interval) {
  if (now < next) return next;
  return next + ((now - next) / interval) * interval;
}

}  // namespace signage
