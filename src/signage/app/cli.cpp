#include "signage/app/cli.h"

#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>

#include "signage/app/flags.h"
#include "signage/base/product.h"
#include "signage/base/text.h"
#include "signage/model/model.h"
#include "signage/platform/signals.h"
#include "signage/platform/tokens.h"
#include "signage/player/run.h"
#include "signage/player/service_host.h"
#include "signage/server/serve.h"
#include "signage/store/owner_factors.h"
#include "signage/store/releases.h"
#include "signage/store/store.h"

namespace signage {
namespace {

Status pairCommand(std::stop_token stop, const CommandFlags& flags, CliIO& io) {
  *io.out << "One-time pairing code: " << std::flush;
  Result<std::string> line = io.read_line(stop);
  if (!line) return line.error();
  const std::string code(TrimSpace(*line));
  if (Status s = Pair(stop, flags.data, flags.server, code); !s) return s;
  *io.out << "Screen paired. Credentials saved locally.\n" << std::flush;
  return {};
}

// The setup key is written before the owner is cleared, so a failed reset
// never leaves a server without owner and without a key.
Status resetAdminCommand(const CommandFlags& flags, CliIO& io) {
  Result<std::unique_ptr<Store>> store = OpenStore(flags.data);
  if (!store) return store.error();
  const std::filesystem::path key_path = std::filesystem::path(flags.data) / "setup-key.txt";
  if (Status s = atomicWrite(key_path, token(24), kOwnerOnly); !s) return s;
  if (Status s = (*store)->Update([](State& state) -> Status {
        state.admin.reset();
        return {};
      });
      !s) {
    return s;
  }
  // The factors name the account they guard, so a new owner never meets the
  // old ones, even when a server that ran meanwhile writes them back.
  if (Status s = OwnerFactorsFile::Remove(flags.data); !s) return s;
  *io.out << "Administrator reset. Start the server and use the protected setup-key.txt file to "
             "create a new account.\n"
          << "Authenticator codes turned off and passkeys removed.\n"
          << std::flush;
  return {};
}

// Checks a signed release and keeps it in the data directory's shelf, where
// a running server finds it.
Status releaseCommand(const CommandFlags& flags, CliIO& io) {
  if (flags.rest.size() != 2) {
    return Error::InvalidArgument("usage: release [-data DIR] MANIFEST FILE");
  }
  Result<ReleaseKey> key = ShelfReleaseKey();
  if (!key) return key.error();
  Result<std::string> manifest = readFile(flags.rest[0]);
  if (!manifest) return manifest.error();
  Result<std::string> file = readFile(flags.rest[1]);
  if (!file) return file.error();
  Result<std::unique_ptr<ReleaseShelf>> shelf =
      ReleaseShelf::Open(flags.data, std::move(*key), SystemClock::Instance());
  if (!shelf) return shelf.error();
  Result<ReleaseManifest> kept = (*shelf)->Accept(*manifest, *file);
  if (!kept) return kept.error().Wrap("release refused: ");
  *io.out << "Release " << kept->version << " for " << kept->platform
          << " kept. Start it for a building in the console.\n"
          << std::flush;
  return {};
}

}  // namespace

Status Run(const std::vector<std::string>& args, CliIO& io) {
  if (args.empty()) return Error::InvalidArgument(kUsageError);
  const std::string& command = args[0];
  if (command == "version") {
    *io.out << kVersion << '\n' << std::flush;
    return {};
  }

  std::stop_source stop;
  // Alive until Run returns, on every path.
  Result<std::unique_ptr<StopSignalScope>> signals = StopSignalScope::Start(stop);
  if (!signals) return signals.error();

  Result<CommandFlags> flags =
      ParseFlags(command, std::span<const std::string>(args).subspan(1), *io.err);
  if (!flags) return flags.error();

  if (command == "pair") return pairCommand(stop.get_token(), *flags, io);
  if (command == "serve") {
    return runServe(stop.get_token(), flags->data, flags->listen, flags->public_url);
  }
  if (command == "player") return runPlayer(stop.get_token(), flags->data, flags->listen);
  if (command == "service") {
    return platformService(stop.get_token(), flags->data, flags->listen);
  }
  if (command == "reset-admin") return resetAdminCommand(*flags, io);
  if (command == "release") return releaseCommand(*flags, io);
  return Error::InvalidArgument("unknown command");
}

}  // namespace signage
