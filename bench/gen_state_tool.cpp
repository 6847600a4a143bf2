// Writes a data directory for the server load benchmark (bench/server_load.sh):
// the largest state the limits allow, with all 20 buildings published and all
// 200 screens paired, and an owner account whose password is known.
//
// Beside it, in the output directory:
//   tokens.txt     the 200 screen tokens, one per line;
//   revisions.txt  line for line, the published revision of that screen's
//                  building, so a sync can report the current one.
// The tokens are fresh random ones; the state stores only their hashes.
//
// Weather is switched off in every directory: the load run must not make the
// server fetch forecasts from outside this machine.
//
// Usage: gen_state_tool [--one-building] DATA_DIR OUT_DIR PASSWORD
// Overwrites state.json in DATA_DIR and the two files in OUT_DIR. With
// --one-building every screen shows the first building, so that one publish
// reaches all 200 (the live-update benchmark).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bench/largest_state.h"
#include "signage/platform/files.h"
#include "signage/platform/tokens.h"
#include "signage/server/password_hasher.h"
#include "signage/store/store.h"

namespace {

using signage::Building;
using signage::Snapshot;
using signage::State;
using signage::Status;

constexpr char kOwner[] = "owner";

int fail(const std::string& what) {
  std::fprintf(stderr, "gen_state_tool: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool one_building = argc > 1 && std::string_view(argv[1]) == "--one-building";
  if (one_building) {
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_state_tool [--one-building] DATA_DIR OUT_DIR PASSWORD\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::filesystem::path out = argv[2];
  const std::string password = argv[3];
  if (password.size() < 14 || password.size() > 256) {
    return fail("the password must have 14 to 256 bytes");
  }

  State state = signage::LargestState();
  const std::string salt = signage::newPasswordSalt();
  state.admin = signage::Admin{kOwner, salt, signage::passwordHash(password, salt)};

  std::map<std::string, int64_t> revision_of;  // building id -> published revision
  for (Building& b : *state.buildings) {
    b.draft.weather_enabled = false;
    b.published.directory.weather_enabled = false;
    for (Snapshot& s : *b.history) s.directory.weather_enabled = false;
    revision_of[b.id] = b.published.revision;
  }

  std::string tokens;
  std::string revisions;
  for (signage::StoredDevice& d : *state.devices) {
    if (one_building) d.building_id = state.buildings->front().id;
    const std::string t = signage::token(32);
    d.revoked = false;
    d.pair_hash.clear();
    d.token_hash = signage::hashToken(t);
    tokens += t + "\n";
    revisions += std::to_string(revision_of.at(d.building_id)) + "\n";
  }

  // Opening seeds a missing state file; the update then replaces it whole,
  // written the way the server writes it.
  signage::Result<std::unique_ptr<signage::Store>> store = signage::OpenStore(data);
  if (!store) return fail(store.error().message());
  if (Status s = (*store)->Update([&](State& current) -> Status {
        current = state;
        return {};
      });
      !s) {
    return fail(s.error().message());
  }
  const std::pair<const char*, const std::string*> kFiles[] = {{"tokens.txt", &tokens},
                                                               {"revisions.txt", &revisions}};
  for (const auto& [name, content] : kFiles) {
    if (Status s = signage::atomicWrite(out / name, *content, signage::kOwnerOnly); !s) {
      return fail(s.error().message());
    }
  }
  std::printf("%zu buildings, %zu paired screens, owner \"%s\"; state in %s, tokens in %s\n",
              state.buildings->size(), state.devices->size(), kOwner,
              (*store)->path().string().c_str(), out.string().c_str());
  return 0;
}
