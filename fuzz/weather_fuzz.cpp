// The weather service's replies: the first byte picks the points reply or
// the hourly forecast. A forecast period taken must cover the fixed "now" and
// carry the directory's coordinates, and the Weather writes back stably.
#include "fuzz/fuzz_util.h"
#include "signage/server/weather.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = signage::fuzz::asText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    signage::forecastUrlOf(body);
    return 0;
  }
  static const signage::Time kNow = *signage::ParseTime("2025-01-01T12:30:00Z");
  signage::Directory d;
  d.latitude = 41.8781;
  d.longitude = -87.6298;
  signage::Result<signage::Weather> w = signage::currentWeather(body, kNow, d);
  if (!w) return 0;
  if (w->as_of.After(kNow) || !w->valid_until.After(kNow)) signage::fuzz::fail("period misses now");
  if (w->latitude != d.latitude || w->longitude != d.longitude) signage::fuzz::fail("coordinates");
  signage::fuzz::checkRoundTrip(*w);
  return 0;
}
