#include "signage/server/state_encodings.h"

#include <utility>

#include "signage/json_record.h"
#include "signage/model_json.h"

namespace signage {

Result<std::shared_ptr<const EncodedState>> encodeState(std::shared_ptr<const State> state) {
  auto out = std::make_shared<EncodedState>();
  out->state = std::move(state);
  const State& st = *out->state;
  Result<std::string> buildings = WriteJson(st.buildings);
  if (!buildings) return buildings.error();
  out->buildings = std::move(*buildings);
  if (st.buildings) {
    for (const Building& b : *st.buildings) {
      Result<std::string> snapshot = WriteJson(b.published);
      if (!snapshot) return snapshot.error();
      // The first of two buildings with one id wins, as findBuilding's does.
      out->snapshots.emplace(b.id, std::move(*snapshot));
    }
  }
  if (st.devices) {
    for (const StoredDevice& d : *st.devices) {
      if (!d.revoked && !d.token_hash.empty()) out->screens.emplace(d.token_hash, &d);
    }
  }
  return std::shared_ptr<const EncodedState>(std::move(out));
}

Result<std::shared_ptr<const EncodedState>> StateEncodings::Current() {
  std::shared_ptr<const State> state = store_.View();
  std::lock_guard lock(mu_);
  if (last_ && last_->state == state) return last_;
  Result<std::shared_ptr<const EncodedState>> made = encodeState(std::move(state));
  if (made) last_ = *made;
  return made;
}

}  // namespace signage
