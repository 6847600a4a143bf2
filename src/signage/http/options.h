// HttpOptions: the listener's time limits, size limits and callbacks, shared
// by the listener, its sessions and the message conversion.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "signage/base/log.h"
#include "signage/http/request.h"

namespace signage::http {

struct HttpOptions {
  using ms = std::chrono::milliseconds;

  // Reading a request's headers: for the first request, counted from the
  // accept; on a kept-alive connection, from the request's first byte.
  ms header_timeout = ms(5000);
  // Reading a whole request, body included, from the same start.
  ms request_timeout = ms(30000);
  // Writing the reply, counted from the end of the request's headers; time
  // the handler takes counts against it.
  ms write_timeout = ms(30000);
  // How long a kept-alive connection waits for its next request.
  ms idle_timeout = ms(60000);
  // Request line plus header fields, in bytes; larger headers get 431.
  std::size_t header_limit = 16384;
  // Request bodies are read up to this many bytes (see
  // Request::body_truncated); handlers apply their own, smaller caps.
  std::size_t body_limit = 1 << 20;
  // After the stop: how long requests in progress may run before every
  // connection is closed.
  ms shutdown_grace = ms(5000);
  // After a reply that ends the connection while request bytes remain unread,
  // how long to drain them so that the client sees the reply, not a reset.
  ms linger_timeout = ms(500);
  int io_threads = 2;      // threads running sockets and timers
  int worker_threads = 6;  // threads running the handler
  // Requests for which this returns true are handled on the I/O thread that
  // read them, saving the hand-over to a worker and back. Only for requests
  // whose handler answers before it returns and never blocks (see
  // Router::MemoryOnly); called on an I/O thread. Empty: every request goes
  // to a worker.
  std::function<bool(const Request&)> answers_inline;

  // Receives the listener's log lines ("Listening on ...", accept failures,
  // handler faults), without time stamp or line feed. Empty: no log.
  std::function<void(std::string_view)> log = signage::Log;
  // Called once the address is bound and serving has begun, with the bound
  // port (useful with port 0). From then on a stop is honoured as described
  // at serveHTTP.
  std::function<void(uint16_t port)> on_listening;
};

}  // namespace signage::http
