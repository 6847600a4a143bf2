// Player: the screen player's state — its credentials (player.json), its
// cache of the last published directory (cache.json) and the display page's
// last heartbeat — shared by the sync loop and the local web service.
//
// NewPlayer builds it at start; Pair makes the credentials beforehand.
// Handler keeps its established name although it shares it with the type
// http::Handler; inside Player that type is always written qualified.
// Thread safety: config_, dir_ and the client are constant after NewPlayer
// and read without a lock; mu_ guards cache_, renderer_seen_ and
// rendered_revision_, and is held while cache.json is written, so a reader
// sees the old cache or the new one, never a mix.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/wait.h"
#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model.h"
#include "signage/model/model_json.h"
#include "signage/net/https_client.h"
#include "signage/platform/files.h"

namespace signage {

// The platform text the player reports: "windows/amd64", "linux/amd64", ...
std::string playerPlatform();

struct PlayerOptions {
  const Clock* clock = &SystemClock::Instance();  // not owned
  // The client for the server; null: newHttpsClient with the player's limits.
  std::shared_ptr<HttpsClient> client;
  Waiter wait = waitFor;
  // Where cache.json is written (null: the disk); tests fail its steps.
  FileWriter* writer = &DiskWriter::Instance();  // not owned; outlives the player
};

// The outcome of one sync call and the schedule that follows it.
struct SyncSchedule {
  std::chrono::seconds delay{0};     // wait before the next call
  std::chrono::seconds backoff{15};  // wait after the next failure
  // The schedule after a call: failure -> delay = backoff, backoff doubled up
  // to 300 s; success -> delay 3 s after a new snapshot, else 300 s, backoff
  // back to 15 s.
  SyncSchedule After(bool ok, bool stored_snapshot) const;
};

class Player {
 public:
  // Loads dir/player.json (errors unchanged; a missing file means not
  // paired), checks its server origin and its 64-character token ("invalid
  // player credential"), then dir/cache.json: missing means empty; unreadable
  // JSON fails with "cache is invalid; file preserved: <reason>"; a cached
  // snapshot whose directory fails Validate fails with the validation message.
  static Result<std::unique_ptr<Player>> New(const std::filesystem::path& dir,
                                             PlayerOptions options = {});

  // One exchange with the server; true when the reply carried a snapshot
  // that was stored. On failure the cache is untouched. Errors: apiPost's;
  // "invalid snapshot revision"; "snapshot rejected: <validation message>";
  // "cannot persist content: <reason>".
  Result<bool> syncOnce(std::stop_token stop);

  // Calls syncOnce on the SyncSchedule until stop fires, logging
  // "Sync unavailable; keeping saved directory: <error>" after a failure and
  // "Saved new published directory" after a stored snapshot.
  void syncLoop(std::stop_token stop);

  // The local web service's handler for the listen text ("127.0.0.1:8765"):
  // the request guard, then /api/screen, /api/heartbeat, /healthz and the
  // embedded pages.
  http::Handler Handler(std::string listen);

  const PlayerConfig& config() const { return config_; }
  PlayerCache cache() const;

 private:
  Player(std::filesystem::path dir, PlayerConfig config, PlayerCache cache,
         PlayerOptions options);

  http::Response screen(const http::Request& req) const;
  http::Response heartbeat(const http::Request& req);
  http::Response health(const http::Request& req) const;

  // Constant after construction.
  const std::filesystem::path dir_;
  const PlayerConfig config_;
  const PlayerOptions options_;
  const Clock& clock_;
  HttpsClient& client_;

  mutable std::mutex mu_;
  // Protected by mu_.
  PlayerCache cache_;
  Time renderer_seen_;
  int64_t rendered_revision_ = 0;
};

inline Result<std::unique_ptr<Player>> NewPlayer(const std::filesystem::path& dir,
                                                 PlayerOptions options = {}) {
  return Player::New(dir, std::move(options));
}

// The player's client for the server: the system client with a 25 s limit.
std::shared_ptr<HttpsClient> playerHTTP();

// Accepts an https origin, or http to localhost, 127.0.0.1 or [::1]; with no
// user info, query, fragment or path beyond "/". Errors: "Use the server
// origin, for example https://directory.example.com" and "HTTPS is required
// except for local testing".
Status validateServer(std::string_view origin);

// Posts in as compact JSON to url (with "Authorization: Bearer <token>" when
// token is not empty) and reads the 200 reply's first JSON value, from at
// most 512 KiB, into out, ignoring unknown members. Errors: "server
// connection failed: <reason>" (transport, time-out, stop, and redirects:
// "player API redirects are not permitted"); "server returned HTTP <n>";
// "invalid server response: <reason>".
template <class In, class Out>
Status apiPost(std::stop_token stop, HttpsClient& client, const std::string& url,
               const std::string& token, const In& in, Out& out);

// The most of a server reply that apiPost reads: 512 KiB.
inline constexpr std::size_t kMaxServerReply = 524288;

// apiPost less the JSON on either side: posts body as application/json and
// returns the 200 reply's body, cut at kMaxServerReply bytes. Errors as
// apiPost's but for "invalid server response"; a malformed url is returned
// unwrapped.
Result<std::string> apiPostText(std::stop_token stop, HttpsClient& client, const std::string& url,
                                const std::string& token, const std::string& body);

template <class In, class Out>
Status apiPost(std::stop_token stop, HttpsClient& client, const std::string& url,
               const std::string& token, const In& in, Out& out) {
  Result<std::string> body = WriteJson(in);
  if (!body) return body.error();
  Result<std::string> reply = apiPostText(stop, client, url, token, *body);
  if (!reply) return reply.error();
  // One value from the start; whatever follows it is not looked at, and a
  // reply cut at the cap fails here as incomplete.
  if (Result<std::size_t> read = ReadJsonValue(*reply, out); !read) {
    return read.error().Wrap("invalid server response: ");
  }
  return {};
}

// Exchanges the one-time code for credentials and writes dir/player.json.
// Fails before sending anything when server is not acceptable or
// player.json exists ("player is already paired; preserve the current
// configuration before pairing again"); "invalid pairing response" when the
// reply lacks a 64-character token or a device id.
// The file is written through writer (tests fail its steps); an error means
// no player.json was made.
Status pairWith(std::stop_token stop, HttpsClient& client, const std::filesystem::path& dir,
                std::string server, const std::string& code,
                FileWriter& writer = DiskWriter::Instance());

}  // namespace signage
