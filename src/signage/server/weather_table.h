// WeatherTable: the current forecast of each building, building id -> the
// Weather that the weather task last read for it. The task writes it; the
// sync endpoint and the console's state reply read it.
//
// Memory only: a restart empties it until the task's first pass. Entries are
// replaced whole and never removed: a failed read, a building that switched
// weather off or was never published leaves its entry as it was; readers
// judge an entry's age by its validUntil.
//
// One per server. Thread safety: every method may be called from any thread;
// mu_ is held only inside a method and never while another lock is taken.
// The copies handed out stay valid after the lock is released.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "signage/model/model.h"

namespace signage {

class WeatherTable {
 public:
  // Replaces the entry of building_id whole.
  void Set(const std::string& building_id, Weather weather);

  // The entry of building_id, or nullopt when none was read since the start.
  std::optional<Weather> Find(const std::string& building_id) const;

  // A copy of every entry, taken at one instant.
  std::map<std::string, Weather> All() const;

 private:
  // Mutable only so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Weather> weather_;  // protected by mu_
};

}  // namespace signage
