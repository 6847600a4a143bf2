// The system's words for an errno value, shaped to follow a colon in our own
// messages ("open /x/state.json: no such file or directory"). POSIX only:
// included by the _posix sources.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "signage/base/ascii.h"
#include "signage/base/result.h"

namespace signage {

// strerror's text with its first letter lowered.
inline std::string errnoText(int err) { return LowerFirstAscii(std::strerror(err)); }

// "<op> <what>: <text>", coded kNotFound for a missing file, kPermission for
// a refused or read-only one, kInternal otherwise.
inline Error errnoError(std::string_view op, const std::string& what, int err) {
  const ErrorCode code = err == ENOENT                                     ? ErrorCode::kNotFound
                         : (err == EACCES || err == EPERM || err == EROFS) ? ErrorCode::kPermission
                                                                           : ErrorCode::kInternal;
  return Error(code, std::string(op) + " " + what + ": " + errnoText(err));
}

}  // namespace signage
