// The `serve` command's entry point, runServe, and serveCentral: the central
// server from start to stop with its parts' options open to tests.
#pragma once

#include <stop_token>
#include <string>

#include "signage/base/result.h"
#include "signage/http/listener.h"
#include "signage/server/server.h"

namespace signage {

struct ServeOptions {
  ServerOptions server;
  http::HttpOptions http;
};

// Opens the server on data for public_url, starts the weather and expiry
// tasks, logs the description line and serves HTTP on listen until stop
// fires. When it fires, sign-ins waiting for a hash and held waits and events
// requests are answered at once and the listener stops within its grace
// period. Success when serving ended because of the stop;
// otherwise NewServer's or serveHTTP's error.
Status serveCentral(std::stop_token stop, const std::string& data, const std::string& listen,
                    const std::string& public_url, ServeOptions options);

// `serve`: serveCentral with the production options (eight workers for the
// saves that wait for the disk).
Status runServe(std::stop_token stop, const std::string& data, const std::string& listen,
                const std::string& public_url);

}  // namespace signage
