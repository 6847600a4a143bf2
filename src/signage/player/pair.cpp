// The `pair` command's work: one pairing exchange with the player's own
// client for the server.
#include "signage/player/run.h"
#include "signage/player/server_client.h"

namespace signage {

Status Pair(std::stop_token stop, const std::string& data, const std::string& server,
            const std::string& code) {
  const std::shared_ptr<HttpsClient> client = playerHTTP();
  return pairWith(stop, *client, data, server, code);
}

}  // namespace signage
