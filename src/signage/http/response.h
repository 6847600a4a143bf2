// Response and Handler: what a handler returns and the one shape every
// handler and middleware has.
//
// A handler builds the whole reply as a value; the listener (server.h) writes
// it. The listener adds Date, Content-Length and Connection itself and drops
// the body of a reply to HEAD. Headers replace line breaks in values by blanks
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

// A reply with the given status, Content-Type "text/plain; charset=utf-8" and
// the body as given.
Response textResponse(int status, std::string_view body);

}  // namespace signage::http
