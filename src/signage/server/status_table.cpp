/*
 * Keeps the last report of each device behind one mutex; readers get copies made under the lock,
 * so a later Record cannot change what they hold.
 */
#include "signage/server/status_table.h"

namespace signage {

void StatusTable::Record(const std::string& device_id, DeviceStatus status) {
  std::lock_guard lock(mu_);
  status_[device_id] = std::move(status);
}

std::optional<DeviceStatus> StatusTable::Find(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = status_.find(device_id);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, DeviceStatus> StatusTable::All() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace signage
