// Runs the player's sync loop back to back against a real server, for the
// memory figures of bench/player_resources.sh: the product's Player, client,
// apiPost, snapshot checks and cache.json writes, with only the waiter
// replaced by one that does not wait, so that thousands of syncs take seconds
// instead of days.
//
// Prints one line per report interval:
//   SYNCS n=<syncs so far> rss_kb=<VmRSS> hwm_kb=<VmHWM>
// and at the end
//   DONE syncs=<n> stored=<snapshots stored> failed=<failed syncs> seconds=<s>
//
// Usage: player_sync_tool PLAYER_DATA_DIR SYNCS [REPORT_EVERY]
// PLAYER_DATA_DIR must hold a paired player.json; its cache.json is rewritten.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "signage/base/log.h"
#include "signage/player/player.h"

namespace {

// The value in kB of a "Name:   123 kB" line of /proc/self/status, or -1.
long statusKb(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: player_sync_tool PLAYER_DATA_DIR SYNCS [REPORT_EVERY]\n");
    return 2;
  }
  const long syncs = std::strtol(argv[2], nullptr, 10);
  const long every = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 500;
  if (syncs <= 0 || every <= 0) {
    std::fprintf(stderr, "player_sync_tool: SYNCS and REPORT_EVERY must be positive\n");
    return 2;
  }

  long calls = 0, stored = 0, failed = 0;
  std::string last_failure;
  signage::ProcessLogger().SetSink([&](std::string_view line) {
    if (line.find("Saved new published directory") != std::string_view::npos) {
      ++stored;
    } else {
      ++failed;
      last_failure = std::string(line);
    }
  });

  std::stop_source stop;
  // Called before every sync: reports, and ends the loop after the last one.
  signage::Waiter no_wait = [&](std::stop_token, std::chrono::milliseconds) {
    if (calls > 0 && (calls % every == 0 || calls == syncs)) {
      std::printf("SYNCS n=%ld rss_kb=%ld hwm_kb=%ld\n", calls, statusKb("VmRSS"),
                  statusKb("VmHWM"));
      std::fflush(stdout);
    }
    if (calls == syncs) return false;
    ++calls;
    return true;
  };
  signage::Result<std::unique_ptr<signage::Player>> player = signage::NewPlayer(
      argv[1], signage::PlayerOptions{
                   .clock = &signage::SystemClock::Instance(), .client = nullptr, .wait = no_wait});
  if (!player) {
    std::fprintf(stderr, "player_sync_tool: %s\n", player.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  (*player)->syncLoop(stop.get_token());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("DONE syncs=%ld stored=%ld failed=%ld seconds=%.1f\n", calls, stored, failed,
              seconds);
  if (failed > 0) std::fprintf(stderr, "last failure: %s", last_failure.c_str());
  return 0;
}
