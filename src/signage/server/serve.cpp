// The `serve` command: the central server from start to stop.
#include "signage/commands.h"
#include "signage/http/server.h"
#include "signage/log.h"
#include "signage/server/server.h"

namespace signage {

Status runServe(std::stop_token stop, const std::string& data, const std::string& listen,
                const std::string& public_url) {
  Result<std::unique_ptr<Server>> server = NewServer(data, public_url);
  if (!server) return server.error();
  const Server& handler = **server;
  // The weather task starts here once it exists; until then the table stays empty.
  Log(handler.String());
  http::HttpOptions options;
  // Sign-ins waiting for a hash slot and saves waiting for the disk each hold
  // a worker while they sleep; enough workers keep them from starving the rest.
  options.worker_threads = 32;
  return http::serveHTTP(
      stop, listen, [&handler](const http::Request& req) { return handler.ServeHTTP(req); },
      options);
}

}  // namespace signage
