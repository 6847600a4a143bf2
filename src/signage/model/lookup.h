// Look-ups in a State that server and tests share. Stateless; the caller owns
// the state for the duration.
#pragma once

#include <string_view>

#include "signage/model/model.h"

namespace signage {

// The first building whose id equals id byte for byte, or null.
const Building* findBuilding(const State& state, std::string_view id);
Building* findBuilding(State& state, std::string_view id);

}  // namespace signage
