// The `player` command: the screen player from start to stop.
#include "signage/player/run.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "signage/base/log.h"
#include "signage/http/address.h"
#include "signage/http/listener.h"
#include "signage/platform/open_files.h"
#include "signage/model/release.h"
#include "signage/platform/subprocess.h"
#include "signage/player/player.h"
#include "signage/player/update_supervisor.h"

namespace signage {

namespace {

// The player in this process. switched tells whether it ended because its
// update task switched to a new version.
// kept is the version of update.json this process is ("" the installed one).
Status runHere(std::stop_token outer, const std::string& data, const std::string& listen,
               const std::string& kept, bool& switched) {
  PlayerOptions options;
  if (Result<ReleaseKey> key = PinnedReleaseKey()) options.release_key = *key;
  options.kept_version = kept;
  Result<std::unique_ptr<Player>> loaded = NewPlayer(data, std::move(options));
  if (!loaded) return loaded.error();
  // Here rather than at start-up, so that under the service host the line
  // goes to the player's log file.
  Log(describeOpenFileLimit(raiseOpenFileLimit()));
  Player& player = **loaded;

  // The loops stop with the process's stop signal, a switch to a new
  // version, or when serving ends for another reason (the listener failed);
  // they are joined before the player they use is destroyed.
  std::stop_source stop;
  std::stop_callback outer_stop(outer, [&stop] { stop.request_stop(); });
  std::atomic<bool> switch_made{false};
  std::jthread loops[] = {
      std::jthread([&player](std::stop_token loop_stop) { player.syncLoop(loop_stop); }),
      std::jthread([&player](std::stop_token loop_stop) { player.waitLoop(loop_stop); }),
      std::jthread([&player](std::stop_token loop_stop) { player.pageWaitLoop(loop_stop); }),
      std::jthread([&player, &stop, &switch_made](std::stop_token loop_stop) {
        player.updateLoop(loop_stop, [&stop, &switch_made] {
          switch_made = true;
          stop.request_stop();
        });
      }),
  };
  std::stop_callback forward(stop.get_token(), [&loops] {
    for (std::jthread& loop : loops) loop.request_stop();
  });
  Status served = http::serveHTTP(stop.get_token(), listen, player.Handler(listen));
  stop.request_stop();
  for (std::jthread& loop : loops) loop.join();
  switched = switch_made;
  return served;
}

}  // namespace

Status runPlayer(std::stop_token stop, const std::string& data, const std::string& listen) {
  // Checked before anything is read: the display page's guard and the
  // browser's address both depend on this exact host.
  Result<std::pair<std::string, std::string>> parts = http::splitHostPort(listen);
  if (!parts || parts->first != "127.0.0.1") {
    return Error::InvalidArgument("player must listen on 127.0.0.1");
  }
  const char* supervised = std::getenv(kSupervisedVariable);
  if (supervised != nullptr && *supervised != '\0') {
    // A child: it ends (with code 0) on its input's end or on a switch,
    // and the supervisor reads update.json again.
    auto own = std::make_shared<std::stop_source>();
    std::stop_callback forward(stop, [own] { own->request_stop(); });
    std::thread([own] {
      waitForInputEnd();
      own->request_stop();
    }).detach();
    bool switched = false;
    return runHere(own->get_token(), data, listen, supervised, switched);
  }
  SupervisorOptions options;
  options.dir = data;
  options.listen = listen;
  options.trial_bound = trialBoundFrom(std::getenv(kTrialSecondsVariable));
  if (Result<ReleaseKey> key = PinnedReleaseKey()) options.key = *key;
  options.run_here = [&data, &listen](std::stop_token here, bool& switched) {
    return runHere(std::move(here), data, listen, "", switched);
  };
  return superviseUpdates(std::move(stop), options);
}

}  // namespace signage
