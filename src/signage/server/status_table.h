// StatusTable: the live status of the screens, device id -> the last report
// of its player, as the sync endpoint records it and the console's state
// reply shows it.
//
// Memory only: a restart empties it, and a screen shows no status until its
// next sync. Entries are never removed; a revoked screen keeps its last one.
//
// One per server. Thread safety: every method may be called from any thread;
// mu_ is held only inside a method and never while another lock is taken.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "signage/model/model.h"

namespace signage {

class StatusTable {
 public:
  // Replaces the entry of device_id whole.
  void Record(const std::string& device_id, DeviceStatus status);

  // The entry of device_id, or nullopt when its player has not synced since
  // the start.
  std::optional<DeviceStatus> Find(const std::string& device_id) const;

  // A copy of every entry, taken at one instant.
  std::map<std::string, DeviceStatus> All() const;

 private:
  // Mutable only so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, DeviceStatus> status_;  // protected by mu_
};

}  // namespace signage
