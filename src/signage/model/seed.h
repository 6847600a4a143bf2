// The seed state: what a new server starts with, so that its first screen
// shows a believable directory before the owner has typed anything. Pure
// values; safe from any thread.
#pragma once

#include "signage/base/time.h"
#include "signage/model/model.h"

namespace signage {

// One published building with 36 tenant rows, its revision 1 stamped with
// clock's now; no screens.
State seedState(const Clock& clock);

}  // namespace signage
