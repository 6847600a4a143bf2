// The player's checks of a release the server offers, before it downloads
// the file and once it has it. A release is taken only when its manifest is
// signed by the key the player was built with, names this platform, has not
// expired, is newer than the running version (older only when the owner
// rolled back), is the version offered, and, unless it is a roll back, the
// building's update window is open on the building's clock; and then only
// when the file has the manifest's size and SHA-256.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/model/release.h"
#include "signage/model/update_exchange.h"

namespace signage {

struct OfferContext {
  ReleaseKey key;               // PinnedReleaseKey() in the program
  std::string platform;         // ThisPlatform() in the program
  std::string running_version;  // kVersion in the program
  Time now;
};

// The offer's manifest, once every check that needs no file passes. Errors:
// OpenReleaseManifest's and CheckReleaseClaims' (release.h); kInvalidArgument
// for a manifest of another version than offered; kUnavailable, the one that
// only means "not now", for an offer outside its window ("outside the update
// window 02:00-05:00 in America/Chicago").
Result<ReleaseManifest> CheckOffer(const UpdateOfferBody& offer, const OfferContext& context);

}  // namespace signage
