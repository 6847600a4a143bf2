// Open-file limit seam: lets a process that serves many connections use as
// many descriptors as the system allows it.
//
// POSIX systems give each process a soft limit on open descriptors, which the
// process may raise up to its hard limit. Service managers and shells often
// start programs with a soft limit of 1024 and a far higher hard limit; at
// 1024 a client holding a thousand stalled connections leaves the listener
// unable to accept anyone else until a connection's header limit frees a
// descriptor. Windows has no such limit on sockets and files, so nothing is
// raised there.
//
// Thread safety: the limit is process-wide; raise it at start, before the
// threads that open descriptors run.
#pragma once

#include <cstdint>
#include <string>

namespace signage {

struct OpenFileLimit {
  static constexpr uint64_t kUnlimited = UINT64_MAX;

  bool limited = false;  // the system has per-process limits at all
  // The soft limit the process was started with, the one in effect
  // afterwards and the hard limit it may be raised to; 0 when the limits
  // could not be read.
  uint64_t before = 0;
  uint64_t now = 0;
  uint64_t hard = 0;
  std::string failure;  // the system's error text when reading or raising failed
};

// Raises the soft open-file limit to the hard limit where the system has
// such limits and the soft one is lower. A failure is no reason not to run:
// the limit then stays as it was and `failure` says why.
OpenFileLimit raiseOpenFileLimit();

// The start log line that names the limit in effect:
//   "Open-file limit: 65536"
//   "Open-file limit: 524288 (raised from 1024)"
//   "Open-file limit: 1024 (raising it to 524288 failed: <failure>)"
//   "Open-file limit: unlimited"
//   "Open-file limit: unknown (reading it failed: <failure>)"
//   "Open-file limit: none" (a system without such limits)
std::string describeOpenFileLimit(const OpenFileLimit& limit);

}  // namespace signage
