// LiveTable: a table the server keeps in memory only, id -> the latest entry
// for it, and the server's two such tables: StatusTable, device id -> the
// last report of the screen's player (the sync endpoint writes it), and
// WeatherTable, building id -> the forecast the weather task last read for
// it. The console's state reply reads both; the sync reply reads the weather.
//
// A restart empties them: a screen shows no status until its next sync, a
// building no forecast until the weather task's first pass. Entries are
// replaced whole and never removed: a revoked screen keeps its last report,
// and a failed weather read leaves the entry as it was (readers judge its
// age by its validUntil).
//
// One of each per server. Thread safety: every method may be called from any
// thread; mu_ is held only inside a method and never while another lock is
// taken. The copies handed out stay valid after the lock is released.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "signage/model/model.h"

namespace signage {

template <class T>
class LiveTable {
 public:
  // Replaces the entry of id whole.
  void Set(const std::string& id, T entry) {
    std::lock_guard lock(mu_);
    entries_[id] = std::move(entry);
  }

  // The entry of id, or nullopt when none was set since the start.
  std::optional<T> Find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // A copy of every entry, taken at one instant.
  std::map<std::string, T> All() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  // Mutable only so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, T> entries_;  // protected by mu_
};

using StatusTable = LiveTable<DeviceStatus>;
using WeatherTable = LiveTable<Weather>;

}  // namespace signage
