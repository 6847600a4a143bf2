// Child-process seam: the update supervisor runs a taken player version as a
// child. The child's standard input is a pipe that the parent holds, so that
// closing it asks the child to stop on every platform; its standard output
// and error are one pipe whose lines the parent reads (a service has no
// console to share). POSIX uses posix_spawn; Windows CreateProcess.
//
// Thread safety: one owner; ReadLine may run on another thread than the
// other methods.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signage/base/result.h"

namespace signage {

class Subprocess {
 public:
  // Starts exe with args (not counting the program name) and, on top of this
  // process's environment, the variables in env. Errors read
  // "start <exe>: <reason>".
  static Result<std::unique_ptr<Subprocess>> Start(
      const std::filesystem::path& exe, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env);

  // Kills the child if it still runs, and reaps it.
  virtual ~Subprocess() = default;

  // Waits up to timeout for the child to end; its exit code (on POSIX, 128 +
  // the signal for a child a signal ended), or nullopt while it runs.
  virtual std::optional<int> Wait(std::chrono::milliseconds timeout) = 0;

  // Closes the child's standard input: the request to stop.
  virtual void CloseInput() = 0;

  // Ends the child at once.
  virtual void Kill() = 0;

  // The next line the child wrote, without its line feed; nullopt once the
  // child has closed its output (it ended) and every line was read.
  virtual std::optional<std::string> ReadLine() = 0;
};

// Whether this process's standard input reached its end: blocks until it
// does. The child's side of CloseInput.
void waitForInputEnd();

}  // namespace signage
