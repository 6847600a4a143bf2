// The player's command entry points: `player` and `pair`. Each runs on the
// caller's thread and returns when its work is done; the stop token is the
// process's stop signal. The `service` command's entry point,
// platformService, is the service host's (service_host.h).
#pragma once

#include <stop_token>
#include <string>

#include "signage/base/result.h"

namespace signage {

// `player`: loads the paired player from data, runs its loops (sync, wait
// task, page waits, update check) and serves the display page on listen
// until stop fires. Fails at once when listen's host is not 127.0.0.1.
// Runs under the update supervisor (update_supervisor.h), which runs a taken
// player version as its child; such a child (kSupervisedVariable set) runs
// the player itself and also stops when its standard input ends.
Status runPlayer(std::stop_token stop, const std::string& data, const std::string& listen);

// `pair`: exchanges the one-time pairing code with the server and stores the
// screen's credentials in data.
Status Pair(std::stop_token stop, const std::string& data, const std::string& server,
            const std::string& code);

}  // namespace signage
