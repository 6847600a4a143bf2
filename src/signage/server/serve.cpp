// The `serve` command: the central server from start to stop.
#include <stop_token>
#include <thread>

#include "signage/commands.h"
#include "signage/http/server.h"
#include "signage/log.h"
#include "signage/server/server.h"
#include "signage/server/weather.h"

namespace signage {

Status runServe(std::stop_token stop, const std::string& data, const std::string& listen,
                const std::string& public_url) {
  Result<std::unique_ptr<Server>> server = NewServer(data, public_url);
  if (!server) return server.error();
  const Server& handler = **server;
  // The weather task ends with the stop signal, or when the listener fails;
  // the thread is joined before the server it writes to goes away. Any
  // request in flight is aborted, so the join does not hold up the exit.
  std::jthread weather([&handler](std::stop_token own) { weatherLoop(own, handler); });
  std::stop_callback forward(stop, [&weather] { weather.request_stop(); });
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
