/*
 * Checks the server's address, posts JSON to it and turns transport failures, redirects and
 * unwanted statuses into errors. pairWith goes through apiPost and apiPostText down to
 * apiExchange, which sends the request. Pairing ends by writing player.json; loadCredentials reads
 * that file back and repeats the checks of origin and token length, since it may have been edited
 * in between.
 */
#include "signage/player/server_client.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "signage/base/product.h"
#include "signage/model/model_json.h"
#include "signage/model/pairing.h"
#include "signage/net/url.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kPlayerTimeout{25};
// Checked both when pairing and when loading, so a changed value also makes player.json files that
// are already stored fail to load.
constexpr std::size_t kScreenTokenBytes = 64;
constexpr char kConfigFile[] = "player.json";

}  // namespace

std::shared_ptr<HttpsClient> playerHTTP() {
  HttpsClientOptions options;
  options.timeout = kPlayerTimeout;
  return newHttpsClient(std::move(options));
}

Status validateServer(std::string_view origin) {
  Result<Url> u = ParseUrl(origin);
  // An empty query or fragment ("https://host/?") counts as none.
  if (!u || u->host.empty() || u->has_userinfo || !u->query.empty() || !u->fragment.empty() ||
      (!u->path.empty() && u->path != "/")) {
    return Error::InvalidArgument(std::string("Use the server origin, for example ") +
                                  kDefaultServerOrigin);
  }
  // Only a well-formed bare origin gets this far, so plain http to a remote host is told about
  // HTTPS and not about the form of the address.
  if (httpsOrLoopback(*u)) return {};
  return Error::InvalidArgument("HTTPS is required except for local testing");
}

Result<HttpsReply> apiExchange(std::stop_token stop, HttpsClient& client, const std::string& url,
                               const std::string& token, const std::string& body,
                               std::optional<std::chrono::milliseconds> timeout) {
  HttpsRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout = timeout;
  req.headers.emplace_back("Content-Type", "application/json");
  // Pairing passes an empty token because it has no credentials yet, and its request then carries
  // no Authorization header at all.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  Result<HttpsReply> reply = client.Send(req, kMaxServerReply, stop);
  if (!reply) {
    // Passed on unwrapped because the request itself was at fault, and a message about the
    // connection would mislead.
    if (reply.error().code() == ErrorCode::kInvalidArgument) return reply.error();
    return reply.error().Wrap("server connection failed: ");
  }
  // A redirect without a Location is a final reply like any other.
  if (isRedirect(*reply)) {
    // Reported as an error and not followed here, as following could carry the token or the
    // pairing code to another address.
    return Error::Unavailable("server connection failed: player API redirects are not permitted");
  }
  return reply;
}

Result<std::string> apiPostText(std::stop_token stop, HttpsClient& client, const std::string& url,
                                const std::string& token, const std::string& body) {
  Result<HttpsReply> reply = apiExchange(stop, client, url, token, body);
  if (!reply) return reply.error();
  // Other success codes fail too: a 204, for example, has no body from which apiPost could read a
  // value.
  if (reply->status != 200) {
    return Error::Unavailable("server returned HTTP " + std::to_string(reply->status));
  }
  return std::move(reply->body);
}

Status pairWith(std::stop_token stop, HttpsClient& client, const std::filesystem::path& dir,
                std::string server, const std::string& code, FileWriter& writer) {
  if (Status s = validateServer(server); !s) return s;
  while (!server.empty() && server.back() == '/') server.pop_back();

  // Looked for before the exchange, because finding the file afterwards would waste the one-time
  // code and the credentials issued for it.
  const fs::path file = dir / kConfigFile;
  // Only a status query that succeeds stops the pairing; one that fails for
  // any other reason than absence lets it go on, and the write decides.
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (!ec && fs::exists(st)) {
    return Error::Conflict(
        "player is already paired; preserve the current configuration before pairing again");
  }

  PairReply reply;
  if (Status s = apiPost(stop, client, server + "/api/player/pair", "", PairRequest{code}, reply);
      !s) {
    return s;
  }
  // A reply with status 200 has used up the code, so nothing can be retried
  // with it; the operator needs a new one.
  if (reply.token.size() != kScreenTokenBytes || reply.device_id.empty()) {
    return Error::InvalidArgument("invalid pairing response");
  }
  const PlayerConfig config{
      .server = std::move(server), .device_id = reply.device_id, .token = reply.token};
  Result<std::string> text = WriteJsonIndented(config, "  ");
  if (!text) return text.error();
  // The file holds the bearer token, hence the owner-only mode. It is flushed because the code is
  // spent by now, so lost credentials could not be fetched again with it.
  return writer.Write(file, *text, kOwnerOnly, /*flush=*/true);
}

Result<PlayerConfig> loadCredentials(const std::filesystem::path& dir) {
  Result<std::string> text = readFile(dir / kConfigFile);
  if (!text) return text.error();
  PlayerConfig config;
  if (Status s = ReadJson(*text, config); !s) return s.error();
  // Applied again on loading, so that an edited file can't make the player send its token over
  // plain http to a remote host.
  if (Status s = validateServer(config.server); !s) return s.error();
  if (config.token.size() != kScreenTokenBytes) {
    return Error::InvalidArgument("invalid player credential");
  }
  return config;
}

}  // namespace signage
