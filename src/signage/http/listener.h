// serveHTTP: the HTTP/1.1 listener that both the central server and the
// player's local service run, with its time limits, its size limits and its
// graceful stop.
//
// The listener owns sockets, timers and limits; the Handler owns meaning and
// knows nothing of them. Each connection is served by one session on one I/O
// thread, each thread running an io_context of its own: it reads a request
// within the limits below, runs the handler on a worker thread (handlers may
// flush files, which must never stall the I/O threads;
// HttpOptions::answers_inline names the requests that may skip the hop), and
// writes the reply on its I/O thread. An AsyncHandler may
// answer later, from any thread, without holding the worker meanwhile. A
// connection has at most one request with the handler, waiting for its reply
// or being written at a time; requests a client pipelines wait, unread, until
// the reply before them has been written, so the queue of replies per
// connection is capped at one.
//
// Thread safety: serveHTTP may be called from any thread and blocks until the
// listener has ended. The handler is called from several worker and I/O
// threads at once. The HttpOptions callbacks are called from the thread that runs
// serveHTTP (on_listening) or from any listener thread (log).
//
// Where the parts live: listener.cpp binds the address, accepts with back-off
// and runs the stop; session.h serves one connection; wire.h converts between
// Beast's messages and Request and Response; address.h splits "host:port";
// options.h holds the limits.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/http/options.h"
#include "signage/http/request.h"
#include "signage/http/response.h"

namespace signage::http {

// Logs "Listening on <address>", then binds address ("host:port"; the host an
// IPv4 literal, a bracketed IPv6 literal, a name such as localhost, which is
// resolved and bound on its first address, IPv4 preferred, or empty for all
// interfaces) and serves handler there until stop fires.
//
// When stop fires the listener stops accepting at once (once stop's
// request_stop() has returned, new connections are refused), closes idle
// connections, lets requests in progress finish and closes each connection
// after its reply. When no connection is left, or options.shutdown_grace has
// passed, every connection still open is closed and serveHTTP returns success.
// A handler call already running is never interrupted: serveHTTP returns only
// after it has returned. A reply an AsyncHandler delivers after its
// connection was closed, or after serveHTTP has returned, is dropped.
//
// Errors, returned at once: an address that does not parse or resolve, or
// cannot be bound, "listen tcp <address>: <system's error text>"; a listening
// socket that fails for good while serving, "accept tcp <address>: <text>".
Status serveHTTP(std::stop_token stop, std::string address, Handler handler,
                 HttpOptions options = {});
Status serveHTTP(std::stop_token stop, std::string address, AsyncHandler handler,
                 HttpOptions options = {});

}  // namespace signage::http
