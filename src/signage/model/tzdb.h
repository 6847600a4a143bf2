// The IANA time-zone names that the program carries with it.
//
// The list is one tzdata release, generated into tzdb_names.inc by
// tools/gen-tzdb.sh and compiled in, so that whether a directory's time zone
// is accepted never depends on the zone files of the host it runs on. The data
// is constant; every function here is safe to call from any thread.
#pragma once

#include <string_view>

namespace signage {

// True exactly when name is a Zone or Link name of the carried release,
// compared byte for byte (so "america/chicago" is not "America/Chicago").
// The empty name and "Local", which Validate also accepts, are not names here.
bool IsZoneName(std::string_view name);

// The carried release, e.g. "2025b".
std::string_view TzdbRelease();

}  // namespace signage
