// splitHostPort: the "host:port" form of a listening address, as the
// listener binds it and the player checks it.
//
// Pure function over its argument; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "signage/base/result.h"

namespace signage::http {

// Splits "host:port" or "[host]:port" into host (without brackets) and port.
// Fails with kInvalidArgument on a missing port, a stray bracket or an
// unbracketed host with a colon.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace signage::http
