// The `serve` command: the central server from start to stop.
#include "signage/server/serve.h"

#include <memory>
#include <thread>

#include "signage/base/log.h"
#include "signage/net/https_client.h"
#include "signage/platform/open_files.h"
#include "signage/server/weather.h"

namespace signage {

Status serveCentral(std::stop_token stop, const std::string& data, const std::string& listen,
                    const std::string& public_url, ServeOptions options) {
  Result<std::unique_ptr<Server>> server = NewServer(data, public_url, options.server);
  if (!server) return server.error();
  Server& handler = **server;
  const std::unique_ptr<HttpsClient> weather_client = newHttpsClient();
  // The weather task ends with the stop signal, or when the listener fails;
  // the thread is joined before the server and the client it uses go away.
  // Any request in flight is aborted, so the join does not hold up the exit.
  std::jthread weather([&handler, &weather_client](std::stop_token own) {
    weatherLoop(own, handler.store(), handler.weather(), *weather_client);
  });
  // The alert task likewise; a delivery in flight is aborted.
  std::jthread alert_task([&handler](std::stop_token own) { alertLoop(own, handler.alerts()); });
  // Held waits and events requests end with their hold, or the stop.
  std::jthread expiry([&handler](std::stop_token own) { handler.RunHoldExpiry(own); });
  // Sign-ins still waiting for a hash, held requests and a test of an alert
  // are answered at once, so that the listener's grace period is not spent
  // on them.
  std::stop_callback forward(stop, [&weather, &alert_task, &expiry, &handler] {
    weather.request_stop();
    alert_task.request_stop();
    expiry.request_stop();
    handler.alerts().Stop();
    handler.StopHashing();
    handler.StopHolds();
  });
  Log(handler.String());
  // A server is built to hold many connections at once. Raised only once the
  // store is open, so an early refusal stays the one line of its error.
  Log(describeOpenFileLimit(raiseOpenFileLimit()));
  options.http.answers_inline = [&handler](const http::Request& req) {
    return handler.AnswersInline(req);
  };
  return http::serveHTTP(
      stop, listen,
      [&handler](const http::Request& req, http::Respond respond) {
        handler.Serve(req, std::move(respond));
      },
      std::move(options.http));
}

Status runServe(std::stop_token stop, const std::string& data, const std::string& listen,
                const std::string& public_url) {
  ServeOptions options;
  // Only saves waiting for the disk hold a worker while they wait.
  options.http.worker_threads = 8;
  return serveCentral(stop, data, listen, public_url, std::move(options));
}

}  // namespace signage
