// The service host: the player run by the operating system's service manager
// (the Windows service control manager, or a POSIX service manager through
// its notify protocol; platform/service.h). windowsService is the handler
// that the dispatcher drives, and boundedLog the size-capped player.log that
// the process log writes into while the service runs; platformService
// puts them together.
//
// windowsService, boundedLog and platformService keep their established
// names, although the handler serves every platform and our types are
// otherwise upper camel case.
//
// Thread safety: a windowsService's Execute is called once at a time, by the
// dispatcher; it starts the player on a thread of its own and returns only
// after that thread has ended. A boundedLog is written by one thread at a
// time; the process logger serialises its writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/product.h"
#include "signage/base/result.h"
#include "signage/platform/log_file.h"
#include "signage/platform/service.h"

namespace signage {

// The name the service is registered under with the service manager.
inline constexpr const char* kServiceName = kProductName;
// The most bytes one service run writes to player.log (2 MiB).
inline constexpr int64_t kLogBudget = 2097152;

// Runs the player until the stop token fires or it fails; runPlayer.
using PlayerRunner =
    std::function<Status(std::stop_token stop, const std::string& dir, const std::string& listen)>;

// The log's output while running as a service: passes bytes on to the file
// until the budget is spent, cutting the write that crosses it, and drops the
// rest. The caller always sees every byte as written.
class boundedLog {
 public:
  explicit boundedLog(std::unique_ptr<WritableFile> file, int64_t remaining = kLogBudget);

  // Writes the first min(size, remaining) bytes of bytes to the file and
  // lowers remaining by what the file took. Returns bytes.size() as written,
  // with the file's failure if it had one.
  WriteOutcome Write(std::string_view bytes);

  int64_t remaining() const { return remaining_; }

 private:
  std::unique_ptr<WritableFile> file_;  // not null
  int64_t remaining_;                   // bytes that may still be written; never grows
};

// The service handler: the player of dir and listen, stopped by the service
// manager's stop or shutdown control.
class windowsService final : public ServiceHandler {
 public:
  windowsService(std::string dir, std::string listen, PlayerRunner run_player);

  // Reports START_PENDING, starts the player on a thread of its own with a
  // stop of its own, reports RUNNING (accepting stop and shutdown), then
  // waits for a change request or the player's end:
  //   - interrogate: reports the request's status again and waits on;
  //   - stop or shutdown: reports STOP_PENDING, stops the player, waits for
  //     it to end and returns {false, 0} whatever its result;
  //   - any other control is ignored;
  //   - the player ended with an error: logs its text as one line and returns
  //     {true, 1}; without an error: returns {false, 0}.
  // args are ignored. The player is stopped and its thread joined on every
  // way out.
  ServiceExit Execute(const std::vector<std::string>& args, ChangeRequestQueue& requests,
                      const StatusReporter& report) override;

 private:
  const std::string dir_;
  const std::string listen_;
  const PlayerRunner run_player_;
};

// `service`: rotates data/player.log (the previous run's log becomes
// player.log.previous), sends the process log into a fresh player.log capped
// at kLogBudget and runs the player under the platform's service dispatcher
// as kServiceName. Returns when the service has stopped, or at once with the
// open error when player.log cannot be created (the log output is then left
// as it was) or with the dispatcher's error when the process was not started
// by the service manager. Log lines go to standard error again once it
// returns.
//
// stop is the process's stop signal: on POSIX it is the service manager's
// stop control; on Windows the service control manager has a stop of its own
// and stop is not used.
Status platformService(std::stop_token stop, const std::string& data, const std::string& listen);

}  // namespace signage
