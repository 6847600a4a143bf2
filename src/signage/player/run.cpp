// The `player` command: the screen player from start to stop.
#include "signage/player/run.h"

#include <thread>
#include <utility>

#include "signage/base/log.h"
#include "signage/http/address.h"
#include "signage/http/listener.h"
#include "signage/platform/open_files.h"
#include "signage/player/player.h"

namespace signage {

Status runPlayer(std::stop_token stop, const std::string& data, const std::string& listen) {
  // Checked before anything is read: the display page's guard and the
  // browser's address both depend on this exact host.
  Result<std::pair<std::string, std::string>> parts = http::splitHostPort(listen);
  if (!parts || parts->first != "127.0.0.1") {
    return Error::InvalidArgument("player must listen on 127.0.0.1");
  }
  Result<std::unique_ptr<Player>> loaded = NewPlayer(data);
  if (!loaded) return loaded.error();
  // Here rather than at start-up, so that under the service host the line
  // goes to the player's log file.
  Log(describeOpenFileLimit(raiseOpenFileLimit()));
  Player& player = **loaded;

  // The loops stop with the process's stop signal, or when serving ends for
  // another reason (the listener failed); they are joined before the player
  // they use is destroyed.
  std::jthread loops[] = {
      std::jthread([&player](std::stop_token loop_stop) { player.syncLoop(loop_stop); }),
      std::jthread([&player](std::stop_token loop_stop) { player.waitLoop(loop_stop); }),
      std::jthread([&player](std::stop_token loop_stop) { player.pageWaitLoop(loop_stop); }),
  };
  std::stop_callback forward(stop, [&loops] {
    for (std::jthread& loop : loops) loop.request_stop();
  });
  return http::serveHTTP(stop, listen, player.Handler(listen));
}

}  // namespace signage
