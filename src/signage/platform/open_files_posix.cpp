/*
 * Reads the process's descriptor limits and lifts the soft one to the hard one, recording each
 * step in the result.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "signage/platform/open_files.h"

namespace signage {
namespace {

uint64_t amount(rlim_t n) {
  return n == RLIM_INFINITY ? OpenFileLimit::kUnlimited : static_cast<uint64_t>(n);
}

}  // namespace

OpenFileLimit raiseOpenFileLimit() {
  OpenFileLimit result;
  result.limited = true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.failure = std::strerror(errno);
    return result;
  }
  // Filled in before the raise, so that a failed setrlimit returns with now still equal to before.
  result.before = result.now = amount(limit.rlim_cur);
  result.hard = amount(limit.rlim_max);
  if (limit.rlim_cur == limit.rlim_max) return result;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    result.failure = std::strerror(errno);
    return result;
  }
  result.now = result.hard;
  return result;
}

}  // namespace signage
