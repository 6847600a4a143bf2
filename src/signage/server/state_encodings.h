// EncodedState and EncodedBuildings: the parts of one stored State that
// replies carry unchanged, encoded once; StateEncodings, which keeps them
// for the store's current state; and LiveDeviceView, the one form in which
// the console is shown a screen.
//
// The one rule that keeps them right: a State never changes once the store
// has made it current, and every Update makes a new State current, so an
// encoding is valid for exactly the State object it was made from.
// StateEncodings compares that pointer on every call; nothing else
// invalidates it. The live parts of a reply (screen status, weather, the
// time) are never cached: handlers add them to every reply.
//
// Thread safety: Current and Buildings may be called from any thread; what
// they return is immutable once made.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "signage/model/model.h"
#include "signage/model/model_json.h"
#include "signage/store/store.h"

namespace signage {

struct EncodedState {
  // The state the texts encode, kept alive with them.
  std::shared_ptr<const State> state;
  // Each building's published snapshot as compact JSON, in the order of
  // state->buildings.
  std::vector<std::string> snapshots;

  // What a sync needs to know of a screen, found once per state.
  struct Screen {
    const StoredDevice* device = nullptr;
    const Building* building = nullptr;  // null when its building is gone
    std::string_view snapshot;           // the building's, when it has one
  };
  // The paired, unrevoked screens by the hash of their token. The hash of a
  // random 256-bit token is looked up directly: its timing tells nothing
  // about any other token.
  std::unordered_map<std::string_view, Screen> screens;
};

// What the console's state reply carries unchanged: nearly all of it, and
// made only when the console asks, not after every change the syncs see.
struct EncodedBuildings {
  std::shared_ptr<const State> state;  // kept alive with the text
  std::string text;                    // state->buildings as compact JSON
};

// The two forms of the buildings' text: each building complete, or without
// its history member. The histories' snapshots are nearly all of the bytes at
// the largest state, and the console's first load needs none of them.
enum class BuildingsForm { kComplete, kWithoutHistory };

// Encode state. Fail only for a value the writer refuses (a time outside
// the years 0 to 9999), which no stored state holds.
Result<std::shared_ptr<const EncodedState>> encodeState(std::shared_ptr<const State> state);
Result<std::shared_ptr<const EncodedBuildings>> encodeBuildings(
    std::shared_ptr<const State> state, BuildingsForm form = BuildingsForm::kComplete);

// A screen as the console sees it, in the state reply's devices and in its
// events: the DeviceView members, then whether it is live.
struct LiveDeviceView : DeviceView {
  bool live = false;
};

// The view of device with its status (zero when none was reported) and
// liveness.
LiveDeviceView liveDeviceView(const StoredDevice& device, const std::optional<DeviceStatus>& status,
                              bool live);

class StateEncodings {
 public:
  // store is not owned and outlives this.
  explicit StateEncodings(const Store& store) : store_(store) {}

  // The encoding of the store's current state: the one made before unless an
  // Update has made another state current since; then a new one, made once
  // while other callers wait for it.
  Result<std::shared_ptr<const EncodedState>> Current();
  // As Current, for the buildings' text in form.
  Result<std::shared_ptr<const EncodedBuildings>> Buildings(
      BuildingsForm form = BuildingsForm::kComplete);

 private:
  // One lock per text, so that syncs never wait for the buildings' megabytes
  // and the lighter form never waits for the complete one.
  struct BuildingsSlot {
    std::mutex mu;
    std::shared_ptr<const EncodedBuildings> last;  // protected by mu
  };

  const Store& store_;
  std::mutex mu_;
  std::shared_ptr<const EncodedState> last_;  // protected by mu_
  BuildingsSlot complete_;
  BuildingsSlot without_history_;
};

template <>
inline constexpr auto kJsonTable<LiveDeviceView> =
    MakeJsonTable<LiveDeviceView>(JsonBase<DeviceView>{}, JsonField<&LiveDeviceView::live>{"live"});

}  // namespace signage
