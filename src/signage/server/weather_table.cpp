/*
 * Keeps one map behind one mutex: a write replaces a building's whole entry, and reads copy out
 * under the lock, so no caller holds a reference into it.
 */
#include "signage/server/weather_table.h"

namespace signage {

void WeatherTable::Set(const std::string& building_id, Weather weather) {
  std::lock_guard lock(mu_);
  weather_[building_id] = std::move(weather);
}

std::optional<Weather> WeatherTable::Find(const std::string& building_id) const {
  std::lock_guard lock(mu_);
  auto it = weather_.find(building_id);
  if (it == weather_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Weather> WeatherTable::All() const {
  std::lock_guard lock(mu_);
  return weather_;
}

}  // namespace signage
