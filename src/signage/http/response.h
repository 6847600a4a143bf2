// Response and Handler: what a handler returns and the one shape every
// handler and middleware has; and AsyncHandler, for the few handlers that
// answer after they return.
//
// A handler builds the whole reply as a value; the listener (listener.h)
// writes it (wire.h). The listener adds Date, Content-Length and Connection
// itself and drops the body of a reply to HEAD. Headers replace line breaks in values by blanks
// when written, so a value can never start a new header line. Plain value
// types; a Handler must be safe to call from several threads at once, since the
// listener runs requests concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "signage/http/headers.h"
#include "signage/http/request.h"

namespace signage::http {

struct Response {
  int status = 200;
  Headers headers;  // Set replaces a field, Add appends one (Set-Cookie)
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// Delivers the reply to one request. The first call counts; later ones do
// nothing. Callable from any thread, also after the handler has returned.
using Respond = std::function<void(Response)>;

// A handler that may hand its request on, e.g. to a queue of slow work, and
// answer later through respond. It returns as soon as it has done so, which
// frees the thread that called it for other requests. Like a Handler it must
// be safe to call from several threads at once.
using AsyncHandler = std::function<void(const Request&, Respond respond)>;

// Calls call with a Respond and waits until it has been called, for callers
// that may block (tests, the command line). Throws std::future_error when
// every copy of the Respond is dropped without a call.
Response awaitReply(const std::function<void(Respond)>& call);

// A reply with the given status, Content-Type "text/plain; charset=utf-8" and
// the body as given.
Response textResponse(int status, std::string_view body);

}  // namespace signage::http
