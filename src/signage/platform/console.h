// Console input seam: reads the process's standard input so that the stop
// signal can interrupt a read that waits for a person to type.
//
// Thread safety: reads standard input, which the process has only once; call
// from one thread at a time.
#pragma once

#include <stop_token>
#include <string>

#include "signage/base/result.h"

namespace signage {

// Reads standard input up to and including the next line feed and returns
// the line without it. Input that ends before a line feed fails with "EOF",
// even when characters were read. Fails with kCancelled ("interrupted") as
// soon as stop fires while waiting, and with kUnavailable naming the system
// error when the read fails. Bytes after the line feed may be consumed.
Result<std::string> readStdinLine(std::stop_token stop);

}  // namespace signage
