// The entry points that the command dispatcher (cli.h) hands each command's
// work to. Each runs on the caller's thread and returns when its work is done;
// the stop token, where one is taken, is the process's stop signal.
#pragma once

#include <stop_token>
#include <string>

#include "signage/base/result.h"

namespace signage {

// `serve`: opens the store in data, builds the server for public_url, starts
// the weather task, logs the description line and serves HTTP on listen until
// stop fires. Success when serving ended because of the stop.
Status runServe(std::stop_token stop, const std::string& data, const std::string& listen,
                const std::string& public_url);

// `player`: loads the paired player from data, runs the sync loop and serves
// the display page on listen until stop fires.
Status runPlayer(std::stop_token stop, const std::string& data, const std::string& listen);

// `service`: rotates data/player.log (the previous run's log becomes
// player.log.previous), sends the process log into a fresh player.log capped
// at 2 MiB and runs the player under the platform's service dispatcher as the
// service "TavrelDirectory" (player/service_host.h). Returns when the service has
// stopped, or at once with the open error when player.log cannot be created
// (the log output is then left as it was) or with the dispatcher's error when
// the process was not started by the service manager. Log lines go to
// standard error again once it returns.
//
// stop is the process's stop signal: on POSIX it is the service manager's
// stop control; on Windows the service control manager has a stop of its own
// and stop is not used.
Status platformService(std::stop_token stop, const std::string& data, const std::string& listen);

// `pair`: exchanges the one-time pairing code with the server and stores the
// screen's credentials in data.
Status Pair(std::stop_token stop, const std::string& data, const std::string& server,
            const std::string& code);

}  // namespace signage
