// The service host (service_host.h) and the `service` command built on it:
// the player under the platform's service dispatcher, logging into a bounded
// player.log.
#include "signage/player/service_host.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "signage/base/log.h"
#include "signage/player/run.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

ServiceStatus statusOf(uint32_t state, uint32_t accepted) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = accepted;
  return s;
}

}  // namespace

boundedLog::boundedLog(std::unique_ptr<WritableFile> file, int64_t remaining)
    : file_(std::move(file)), remaining_(remaining) {}

WriteOutcome boundedLog::Write(std::string_view bytes) {
  WriteOutcome out;
  if (remaining_ > 0) {
    const std::size_t take = static_cast<std::size_t>(
        std::min<uint64_t>(bytes.size(), static_cast<uint64_t>(remaining_)));
    out = file_->Write(bytes.substr(0, take));
    remaining_ -= static_cast<int64_t>(out.written);
  }
  // The logger never sees a short count, so it never retries the rest.
  out.written = bytes.size();
  return out;
}

windowsService::windowsService(std::string dir, std::string listen, PlayerRunner run_player)
    : dir_(std::move(dir)), listen_(std::move(listen)), run_player_(std::move(run_player)) {}

ServiceExit windowsService::Execute(const std::vector<std::string>&, ChangeRequestQueue& requests,
                                    const StatusReporter& report) {
  report(statusOf(kServiceStartPending, 0));

  // The player's own stop, tied to nothing else.
  std::stop_source cancel;
  // One slot for the player's result, filled once, so the task never blocks;
  // `delivered` wakes the wait for change requests when it is filled.
  std::promise<Status> slot;
  std::future<Status> result = slot.get_future();
  std::stop_source delivered;
  std::jthread task;
  try {
    task = std::jthread([&, stop = cancel.get_token()] {
      slot.set_value(run_player_(stop, dir_, listen_));
      delivered.request_stop();
    });
  } catch (const std::system_error& e) {
    Log("start the player: " + e.code().message());
    return ServiceExit{.service_specific = true, .exit_code = 1};
  }
  // Declared after the task, so it runs first on every way out: the player
  // is stopped, then its thread joined.
  struct CancelOnExit {
    std::stop_source& cancel;
    ~CancelOnExit() { cancel.request_stop(); }
  } cancel_on_exit{cancel};

  report(statusOf(kServiceRunning, kAcceptStop | kAcceptShutdown));
  for (;;) {
    const std::optional<ChangeRequest> request = requests.Pop(delivered.get_token());
    if (!request) {
      const Status s = result.get();
      if (!s) {
        Log(s.error().message());
        return ServiceExit{.service_specific = true, .exit_code = 1};
      }
      return ServiceExit{.service_specific = false, .exit_code = 0};
    }
    switch (request->control) {
      case kControlInterrogate:
        report(request->current_status);
        break;
      case kControlStop:
      case kControlShutdown:
        report(statusOf(kServiceStopPending, 0));
        cancel.request_stop();
        result.wait();  // its outcome does not change the exit code
        return ServiceExit{.service_specific = false, .exit_code = 0};
      default:
        break;  // not among the accepted controls
    }
  }
}

Status platformService(std::stop_token stop, const std::string& data, const std::string& listen) {
  const fs::path log_path = fs::path(data) / "player.log";
  fs::path previous = log_path;
  previous += ".previous";
  // One earlier generation is kept; a missing file or a failed move is no
  // reason not to start.
  std::error_code ignored;
  fs::remove(previous, ignored);
  fs::rename(log_path, previous, ignored);

  Result<std::unique_ptr<WritableFile>> file = createLogFile(log_path);
  if (!file) return file.error();
  auto log = std::make_shared<boundedLog>(std::move(*file));
  ProcessLogger().SetSink([log](std::string_view line) { log->Write(line); });

  windowsService service(data, listen, runPlayer);
  const Status result = runServiceDispatcher(kServiceName, service, stop);

  // Lines logged from here on, such as the final error line, go to standard
  // error again rather than to a closed file. Once SetSink returns no line is
  // being written to the file, so it can be closed.
  ProcessLogger().SetSink(&std::cerr);
  log.reset();
  return result;
}

}  // namespace signage
