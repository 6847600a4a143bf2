#include "signage/server/server.h"

#include <algorithm>

#include "signage/base/ascii.h"
#include "signage/base/log.h"
#include "signage/base/product.h"
#include "signage/base/text.h"
#include "signage/net/url.h"
#include "signage/platform/files.h"
#include "signage/platform/tokens.h"
#include "signage/server/routes.h"

namespace signage {
namespace {

constexpr std::string_view kPublicUrlError =
    "public URL must use HTTPS (HTTP allowed only on loopback)";

// An unparsable URL, one without a host and one refused by httpsOrLoopback all get the same
// message. New relies on this check when it parses the URL a second time and uses the result
// untested.
Status checkPublicUrl(std::string_view public_url) {
  Result<Url> u = ParseUrl(public_url);
  if (!u || u->host.empty() || !httpsOrLoopback(*u)) {
    return Error::InvalidArgument(std::string(kPublicUrlError));
  }
  return {};
}

// The setup key from setup-key.txt, creating the file with a fresh key when
// it does not exist.
Result<std::string> loadSetupKey(const std::filesystem::path& file) {
  Result<std::string> text = readFile(file);
  // Only a missing file leads to a new key. Any other read error is returned, so a key that exists
  // but cannot be read is not replaced.
  if (!text && text.error().code() == ErrorCode::kNotFound) {
    std::string key = token(24);
    // Written before it is returned, so the server never expects a key that the file does not
    // hold.
    if (Status s = atomicWrite(file, key, kOwnerOnly); !s) {
      return s.error();
    }
    return key;
  }
  if (!text) return text.error();
  // Trimmed so that a line break left by an editor does not become part of the key.
  return std::string(TrimSpace(*text));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(const std::filesystem::path& data_dir,
                                            std::string_view public_url, ServerOptions options) {
  if (Status s = checkPublicUrl(public_url); !s) return s.error();
  Result<std::unique_ptr<Store>> store = OpenStore(data_dir, options.store);
  if (!store) return store.error();

  Result<std::unique_ptr<AlertSettingsFile>> alert_settings =
      OpenAlertSettings(data_dir, options.alerts.writer);
  if (!alert_settings) return alert_settings.error();
  Result<UpdateFiles> update_files = OpenUpdateFiles(
      data_dir, options.release_key ? Result<ReleaseKey>(*options.release_key) : ShelfReleaseKey(),
      *options.clock);
  if (!update_files) return update_files.error();
  Result<std::unique_ptr<OwnerFactorsFile>> factors = OwnerFactorsFile::Open(data_dir);
  if (!factors) return factors.error();
  // Passkeys belong to the public URL's host name.
  std::string rp_id = ParseUrl(public_url)->hostname;
  for (char& c : rp_id) c = AsciiLower(c);

  std::string origin(public_url);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  const std::filesystem::path key_file = data_dir / "setup-key.txt";
  std::string setup_key;
  if (!(*store)->View()->admin) {
    Result<std::string> key = loadSetupKey(key_file);
    if (!key) return key.error();
    setup_key = std::move(*key);
    Log("First administrator setup required; key file: " + key_file.string());
  }
  if (options.alerts.clock == nullptr) options.alerts.clock = options.clock;
  return std::unique_ptr<Server>(new Server(std::move(*store), std::move(*alert_settings),
                                            std::move(*factors), std::move(rp_id),
                                            std::move(*update_files), std::move(origin),
                                            std::move(setup_key), key_file,
                                            options));
}

// Members are initialised in the order the header declares them, whatever the order of this list,
// so a part may be given only members declared before it. The list reads origin_, not the
// parameter origin, which has been moved from by then. The change hook is set in the body, when
// live_ exists to receive it.
Server::Server(std::unique_ptr<Store> store, std::unique_ptr<AlertSettingsFile> alert_settings,
               std::unique_ptr<OwnerFactorsFile> factors, std::string rp_id,
               UpdateFiles update_files, std::string origin, std::string setup_key,
               std::filesystem::path setup_key_file,
               const ServerOptions& options)
    : store_(std::move(store)),
      origin_(std::move(origin)),
      setup_key_(std::move(setup_key)),
      setup_key_file_(std::move(setup_key_file)),
      clock_(*options.clock),
      encodings_(*store_),
      auth_(*options.monotonic_clock),
      factors_(std::move(factors), *store_, clock_, *options.monotonic_clock,
               RelyingParty{origin_, std::move(rp_id)}, options.second_factor),
      alerts_(std::move(alert_settings), *store_, status_, origin_, options.alerts),
      updates_(std::move(update_files.shelf), std::move(update_files.plans), clock_, status_),
      live_(*store_, encodings_, status_, clock_, *options.monotonic_clock,
            LiveOptions{.hold = options.wait_hold, .grace = options.live_grace}),
      hasher_(*options.monotonic_clock, options.password_hasher),
      handler_(centralHandler(ServerParts{
          .store = *store_,
          .encodings = encodings_,
          .auth = auth_,
          .hasher = hasher_,
          .factors = factors_,
          .status = status_,
          .weather = weather_,
          .alerts = alerts_,
          .live = live_,
          .updates = updates_,
          .clock = clock_,
          .origin = origin_,
          .setup_key = setup_key_,
          .setup_key_file = setup_key_file_,
      })) {
  // Every writer of the store, the handlers, the hasher's callbacks and the
  // tests alike, reaches the live path here. The store outlives live_.
  store_->OnChange([this] { live_.StoreChanged(); });
}

void Server::Serve(const http::Request& req, http::Respond respond) {
  handler_.serve(req, std::move(respond));
}

bool Server::AnswersInline(const http::Request& req) const { return handler_.memory_only(req); }

// The lambda may borrow req because this call returns only with the reply.
http::Response Server::ServeHTTP(const http::Request& req) {
  return http::awaitReply([&](http::Respond respond) { Serve(req, std::move(respond)); });
}

std::string Server::String() const {
  return std::string("Directory ") + kVersion + " at " + origin_;
}

}  // namespace signage
