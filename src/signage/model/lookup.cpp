/*
 * Finds a building by id in a linear scan; an absent list counts as empty.
 */
#include "signage/model/lookup.h"

namespace signage {

const Building* findBuilding(const State& state, std::string_view id) {
  if (!state.buildings) return nullptr;
  for (const Building& b : *state.buildings) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

Building* findBuilding(State& state, std::string_view id) {
  // state came in non-const, so its buildings may be modified.
  return const_cast<Building*>(findBuilding(static_cast<const State&>(state), id));
}

}  // namespace signage
