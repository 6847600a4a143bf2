// The conversion between HTTP messages as Beast reads and writes them and
// our Request and Response: the request parser with the listener's size
// limits, the Request a parsed message becomes, and the message a Response
// is written as.
//
// Internal to http/ (it exposes Beast's types), except parseRequest, which
// tests and the fuzzer call to parse bytes exactly as a connection would.
// Free functions over values: safe from any thread, each parser used by one
// thread at a time.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/http/options.h"
#include "signage/http/request.h"
#include "signage/http/response.h"

namespace signage::http {

// Parses one request from bytes as the listener parses a connection's first
// request, with the same limits and checks, for tests and fuzzing: fails with
// kInvalidArgument where the listener would answer 400 or 431, and for bytes
// that end before the request does. Bytes after the request are ignored.
Result<Request> parseRequest(std::string_view bytes, const HttpOptions& options,
                             std::string remote_address);

// A string body whose reader keeps at most limit + 1 bytes and then fails
// with boost::beast::http::error::body_limit, so an oversized body costs
// bounded memory and its handler still sees that it was too long.
// Content-Length reserves no more than that either.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) {
        body_.data.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(*length, static_cast<std::uint64_t>(body_.limit) + 1)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (const boost::asio::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
        const std::size_t room = body_.limit + 1 - body_.data.size();
        const std::size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        used += take;
        if (body_.data.size() > body_.limit) {
          body_.truncated = true;
          ec = boost::beast::http::error::body_limit;
          break;
        }
      }
      return used;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = boost::beast::http::request_parser<CappedBody>;
using ReplyMessage = boost::beast::http::response<boost::beast::http::string_body>;

// Applies options.header_limit and options.body_limit to a fresh parser.
void setLimits(RequestParser& parser, const HttpOptions& options);

// The Request of a parsed message; fails (the listener answers 400) for a
// target of no accepted form, or a Host header missing from HTTP/1.1 or
// given twice. Moves the body out of msg.
Result<Request> requestFrom(RequestParser::value_type& msg, bool truncated,
                            std::string remote_address, uint16_t remote_port);

// The message that res is written as, in the given HTTP version. Drops
// fields whose name is no token and the framing fields (Content-Length,
// Transfer-Encoding, Connection), which the listener sets; adds Date unless
// res has one. A status outside 100..999 becomes 500. A reply to HEAD gives
// the length of the body it leaves out; 1xx, 204 and 304 get neither body
// nor length. Keep-alive is left to the caller.
ReplyMessage buildReply(Response res, bool head, unsigned version);

}  // namespace signage::http
