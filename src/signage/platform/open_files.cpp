/*
 * Words an OpenFileLimit as one log line, the first matching case deciding.
 */
#include "signage/platform/open_files.h"

namespace signage {
namespace {

std::string amount(uint64_t n) {
  return n == OpenFileLimit::kUnlimited ? "unlimited" : std::to_string(n);
}

}  // namespace

std::string describeOpenFileLimit(const OpenFileLimit& limit) {
  std::string line = "Open-file limit: ";
  if (!limit.limited) return line + "none";
  // A zero limit in effect stands for a failed read, so it is caught before amounts are printed.
  if (limit.now == 0) return line + "unknown (reading it failed: " + limit.failure + ")";
  line += amount(limit.now);
  if (!limit.failure.empty()) {
    line += " (raising it to " + amount(limit.hard) + " failed: " + limit.failure + ")";
  } else if (limit.now != limit.before) {
    line += " (raised from " + amount(limit.before) + ")";
  }
  return line;
}

}  // namespace signage
