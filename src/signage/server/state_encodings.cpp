/*
 * Turns a stored State into the JSON texts and the screen lookup that replies reuse, and keeps the
 * latest result of each kind. Current and Buildings follow one pattern: take the store's view,
 * lock, return the kept encoding if it was made from that same State, and otherwise encode under
 * the lock and keep the result. Taking the view first keeps the call into the store outside the
 * lock.
 */
#include "signage/server/state_encodings.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signage/json/json_record.h"
#include "signage/model/lookup.h"
#include "signage/model/model_json.h"

namespace signage {
namespace {

// A building as the lighter state reply carries it: every member of Building
// but its history, in the same order and under the same keys.
struct BuildingWithoutHistory {
  // withoutHistory fills these members by position, so their order must match its braces.
  std::string id;
  std::string name;
  Directory draft;
  int64_t draft_version = 0;
  Snapshot published;
};

}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template.
template <>
inline constexpr auto kJsonTable<BuildingWithoutHistory> = MakeJsonTable<BuildingWithoutHistory>(
    JsonField<&BuildingWithoutHistory::id>{"id"}, JsonField<&BuildingWithoutHistory::name>{"name"},
    JsonField<&BuildingWithoutHistory::draft>{"draft"},
    JsonField<&BuildingWithoutHistory::draft_version>{"draftVersion"},
    JsonField<&BuildingWithoutHistory::published>{"published"});

namespace {

// buildings without their histories; absent stays absent (written null).
std::optional<std::vector<BuildingWithoutHistory>> withoutHistory(
    const std::optional<std::vector<Building>>& buildings) {
  if (!buildings) return std::nullopt;
  std::vector<BuildingWithoutHistory> out;
  out.reserve(buildings->size());
  for (const Building& b : *buildings) {
    out.push_back({b.id, b.name, b.draft, b.draft_version, b.published});
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const EncodedState>> encodeState(std::shared_ptr<const State> state) {
  auto out = std::make_shared<EncodedState>();
  out->state = std::move(state);
  const State& st = *out->state;
  if (st.buildings) {
    for (const Building& b : *st.buildings) {
      Result<std::string> snapshot = WriteJson(b.published);
      if (!snapshot) return snapshot.error();
      out->snapshots.push_back(std::move(*snapshot));
    }
  }
  if (st.devices) {
    for (const StoredDevice& d : *st.devices) {
      // Screens without a token hash would all share the empty key, so they are left out along
      // with the revoked ones.
      if (d.revoked || d.token_hash.empty()) continue;
      EncodedState::Screen screen;
      screen.device = &d;
      // The first of two buildings with one id, as everywhere else.
      screen.building = findBuilding(st, d.building_id);
      if (screen.building != nullptr) {
        // The distance from the first building is the index, so the third building takes
        // snapshots[2]. The view stays valid because the loop above has finished adding to
        // snapshots.
        screen.snapshot = out->snapshots[screen.building - st.buildings->data()];
      }
      // The key is a view into the state's own string, which out keeps alive. If two screens had
      // one hash, the first would stay.
      out->screens.emplace(d.token_hash, screen);
    }
  }
  return std::shared_ptr<const EncodedState>(std::move(out));
}

Result<std::shared_ptr<const EncodedBuildings>> encodeBuildings(std::shared_ptr<const State> state,
                                                                BuildingsForm form) {
  Result<std::string> text = form == BuildingsForm::kComplete
                                 ? WriteJson(state->buildings)
                                 : WriteJson(withoutHistory(state->buildings));
  if (!text) return text.error();
  return std::make_shared<const EncodedBuildings>(
      EncodedBuildings{std::move(state), std::move(*text)});
}

LiveDeviceView liveDeviceView(const StoredDevice& device, const std::optional<DeviceStatus>& status,
                              bool live) {
  LiveDeviceView v;
  // Assigns the Device part alone, so what StoredDevice adds to it does not reach the console.
  static_cast<Device&>(v) = device;
  if (status) v.status = *status;
  v.live = live;
  return v;
}

Result<std::shared_ptr<const EncodedState>> StateEncodings::Current() {
  std::shared_ptr<const State> state = store_.View();
  std::lock_guard lock(mu_);
  // last_ keeps its State alive, so a newer State cannot get the same address and be mistaken for
  // it.
  if (last_ && last_->state == state) return last_;
  Result<std::shared_ptr<const EncodedState>> made = encodeState(std::move(state));
  // A failure is not kept, so the next call tries again.
  if (made) last_ = *made;
  return made;
}

Result<std::shared_ptr<const EncodedBuildings>> StateEncodings::Buildings(BuildingsForm form) {
  BuildingsSlot& slot = form == BuildingsForm::kComplete ? complete_ : without_history_;
  std::shared_ptr<const State> state = store_.View();
  std::lock_guard lock(slot.mu);
  if (slot.last && slot.last->state == state) return slot.last;
  Result<std::shared_ptr<const EncodedBuildings>> made = encodeBuildings(std::move(state), form);
  if (made) slot.last = *made;
  return made;
}

}  // namespace signage
