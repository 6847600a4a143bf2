// The player's client of the central server: the origin check for the
// server's address, the one POST that every call to the server goes
// through, and pairing, which trades a one-time code for the credentials in
// player.json that every later call carries.
//
// Free functions over an HttpsClient the caller owns (playerHTTP in the
// program, scripted or loopback clients in tests). They keep no state and
// may run on any thread at once; pairWith's writers of one directory must
// not overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model.h"
#include "signage/net/https_client.h"
#include "signage/platform/files.h"

namespace signage {

// The player's client for the server: the system client with a 25 s limit.
std::shared_ptr<HttpsClient> playerHTTP();

// Accepts an https origin, or http to localhost, 127.0.0.1 or [::1]; with no
// user info, query, fragment or path beyond "/". Errors: "Use the server
// origin, for example https://directory.example.com" and "HTTPS is required
// except for local testing".
Status validateServer(std::string_view origin);

// The most of a server reply that apiPost reads: 512 KiB.
inline constexpr std::size_t kMaxServerReply = 524288;

// Posts body as application/json to url (with "Authorization: Bearer
// <token>" when token is not empty) and returns the final reply, whatever its
// status, with its body cut at kMaxServerReply bytes. timeout, when given,
// replaces the client's limit for this exchange. Errors: "server connection
// failed: <reason>" (transport, time-out, stop, and redirects: "player API
// redirects are not permitted"); a malformed url's error unwrapped.
Result<HttpsReply> apiExchange(std::stop_token stop, HttpsClient& client, const std::string& url,
                               const std::string& token, const std::string& body,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// apiExchange that returns the 200 reply's body. Errors: apiExchange's;
// "server returned HTTP <n>" for any other status.
Result<std::string> apiPostText(std::stop_token stop, HttpsClient& client, const std::string& url,
                                const std::string& token, const std::string& body);

// apiPostText with in written as compact JSON and the reply's first JSON
// value read into out, ignoring unknown members. Errors: apiPostText's, and
// "invalid server response: <reason>".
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

// Loads the credentials that pairWith wrote in dir/player.json: the file's
// read and JSON errors unchanged (a missing file, kNotFound, means not
// paired), then validateServer's on its server origin, and "invalid player
// credential" when its token is not 64 characters.
Result<PlayerConfig> loadCredentials(const std::filesystem::path& dir);

}  // namespace signage
