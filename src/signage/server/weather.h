// The weather feed: the central server's background task that keeps, for
// every building whose published directory has weather switched on, the
// current hourly forecast period of the National Weather Service in the
// server's weather table.
//
// weatherLoop runs one refresh pass at once and another on every tick of a
// 15-minute grid, until the stop token fires. readWeather is one lookup:
// the points request for the directory's coordinates, then the
// hourly-forecast request it names, both over HTTPS to the one fixed service
// host, through the HttpsClient it is given (newHttpsClient in the program,
// a scripted fake in tests). Every failure is silent: the table keeps its old
// entry.
//
// Thread safety: readWeather and refreshWeather may run on any thread, with
// requests served beside them. The pass reads the state through one
// Store::View copy, talks to the service with no lock held, and takes the
// table's lock only for each single write.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/wait.h"
#include "signage/model/model.h"
#include "signage/net/https_client.h"
#include "signage/server/live_table.h"
#include "signage/store/store.h"

namespace signage {

// The only host the weather requests and their redirects may go to.
inline constexpr char kWeatherHost[] = "api.weather.gov";
inline constexpr std::chrono::seconds kWeatherInterval{900};

// The tick that the weather loop waits for at `now` when `next` is the first
// tick not yet passed: next itself, or, when later ticks have passed too, the
// latest of them that is not after now. So a tick that falls while a pass
// runs is kept, and the pass after it starts at once; ticks missed beyond
// that one are dropped.
std::chrono::steady_clock::time_point dueTick(std::chrono::steady_clock::time_point next,
                                              std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration interval);

struct WeatherOptions {
  const Clock* clock = &SystemClock::Instance();  // "now" for the period choice; not owned
  // Measures the time limit of a fetch and the loop's ticks; not owned.
  const MonotonicClock* monotonic_clock = &SystemMonotonicClock::Instance();
  // One fetch: connecting, every redirect and reading the body.
  std::chrono::milliseconds timeout{20000};
  // The loop's waits for its ticks; tests pass one that ticks by hand.
  Waiter wait = waitFor;
};

// The points request's URL: the coordinates in fixed notation with four
// decimals, e.g. https://api.weather.gov/points/40.0000,-105.5000.
std::string pointsUrl(double latitude, double longitude);

// The two readings of the service's replies, apart from the network for
// fuzzing: the hourly-forecast URL of a points reply, and the Weather of the
// period of a forecast reply with start <= now < end (else "no current hourly
// weather"). Only the first JSON value of a body counts. Stateless.
Result<std::string> forecastUrlOf(std::string_view points_body);
Result<Weather> currentWeather(std::string_view forecast_body, const Time& now,
                               const Directory& directory);

// Looks up the forecast period covering now for the directory's latitude and
// longitude (nothing else of it is used), through client. Each request has
// the User-Agent and Accept headers, a body cap of 2 MiB and, as its own
// time limit, what is left of options.timeout for its fetch. Errors, each
// ending the lookup:
//   "unexpected weather endpoint"  a URL to fetch that is not https on the
//                                  service host exactly (no port); nothing sent
//   "unexpected weather redirect"  a redirect elsewhere, or a fourth one
//   "weather request timed out"    the fetch's time ran out between requests
//   "weather HTTP <status>"        a final status other than 200
//   "no current hourly weather"    no period with start <= now < end
//   the client's error             no connection, TLS, the time limit, stop
//   the reader's error             a reply that is not the expected JSON
//                                  within its first 2 MiB
Result<Weather> readWeather(std::stop_token stop, HttpsClient& client, const Directory& directory,
                            const WeatherOptions& options = {});

// One refresh pass: for each building of one view of store, in order, whose
// published directory has weather on, readWeather and on success replace the
// building's entry in table. Failures change nothing and are not reported.
// Once stop fires the pass makes no further change.
void refreshWeather(std::stop_token stop, const Store& store, WeatherTable& table,
                    HttpsClient& client, const WeatherOptions& options = {});

// The weather task: a pass at once, then one per tick of kWeatherInterval
// counted from the end of that first pass (see dueTick), until stop fires.
// Returns promptly once it does, aborting any request in flight through the
// stop token. store, table and client outlive the call.
void weatherLoop(std::stop_token stop, const Store& store, WeatherTable& table, HttpsClient& client,
                 const WeatherOptions& options = {});

}  // namespace signage
