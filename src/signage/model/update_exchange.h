// The update check's bodies, shared by the server that answers it and the
// player that sends it (POST /api/player/update), so both sides speak one
// wire form. Plain values and their field tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "signage/base/time.h"
#include "signage/json/json_record.h"

namespace signage {

// What a player says of its last attempt to take a release.
struct UpdateCheckOutcome {
  std::string version;
  std::string result;  // "installed", "refused" or "restored"
  std::string reason;
};

// What the player posts: the version it runs, its platform as releases name
// it ("windows-amd64"), the outcome it has not reported yet, and when its page
// last reported a render (absent before the first, and from players that
// predate it), so that a roll-out need not wait for the next sync to see it.
struct UpdateCheckRequest {
  std::string version;
  std::string platform;
  std::optional<UpdateCheckOutcome> outcome;
  std::optional<Time> renderer_seen;
};

// A release the server offers.
struct UpdateOfferBody {
  std::string version;
  bool rollback = false;  // an older version the owner went back to
  std::string manifest;   // the signed manifest document
  std::string url;        // the release file, a path on the server's origin
  std::string window_start;
  std::string window_end;
  std::string time_zone;  // of the building, which the window is read in
};

struct UpdateCheckReply {
  std::optional<UpdateOfferBody> offer;  // null when there is none
  int64_t check_seconds = 0;             // when to check again
};

template <>
inline constexpr auto kJsonTable<UpdateCheckOutcome> =
    MakeJsonTable<UpdateCheckOutcome>(JsonField<&UpdateCheckOutcome::version>{"version"},
                                      JsonField<&UpdateCheckOutcome::result>{"result"},
                                      JsonField<&UpdateCheckOutcome::reason>{"reason"});
template <>
inline constexpr auto kJsonTable<UpdateCheckRequest> = MakeJsonTable<UpdateCheckRequest>(
    JsonField<&UpdateCheckRequest::version>{"version"},
    JsonField<&UpdateCheckRequest::platform>{"platform"},
    JsonField<&UpdateCheckRequest::outcome>{"outcome", kOmitWhenAbsent},
    JsonField<&UpdateCheckRequest::renderer_seen>{"rendererSeen", kOmitWhenAbsent});
template <>
inline constexpr auto kJsonTable<UpdateOfferBody> = MakeJsonTable<UpdateOfferBody>(
    JsonField<&UpdateOfferBody::version>{"version"},
    JsonField<&UpdateOfferBody::rollback>{"rollback"},
    JsonField<&UpdateOfferBody::manifest>{"manifest"}, JsonField<&UpdateOfferBody::url>{"url"},
    JsonField<&UpdateOfferBody::window_start>{"windowStart"},
    JsonField<&UpdateOfferBody::window_end>{"windowEnd"},
    JsonField<&UpdateOfferBody::time_zone>{"timeZone"});
template <>
inline constexpr auto kJsonTable<UpdateCheckReply> =
    MakeJsonTable<UpdateCheckReply>(JsonField<&UpdateCheckReply::offer>{"offer"},
                                    JsonField<&UpdateCheckReply::check_seconds>{"checkSeconds"});

}  // namespace signage
