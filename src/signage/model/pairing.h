// The pairing exchange's two bodies, shared by the server that answers it and
// the player that sends it, so both sides speak one wire form. Plain values
// and their field tables.
#pragma once

#include <string>

#include "signage/json/json_record.h"

namespace signage {

// What the player posts to /api/player/pair: the code as typed.
struct PairRequest {
  std::string code;
};

// The server's answer: the screen's id and its token.
struct PairReply {
  std::string device_id;
  std::string token;
};

template <>
inline constexpr auto kJsonTable<PairRequest> =
    MakeJsonTable<PairRequest>(JsonField<&PairRequest::code>{"code"});

template <>
inline constexpr auto kJsonTable<PairReply> = MakeJsonTable<PairReply>(
    JsonField<&PairReply::device_id>{"deviceId"}, JsonField<&PairReply::token>{"token"});

}  // namespace signage
