/*
 * Turns parsed HTTP messages into Requests and handlers' Responses into messages ready to write.
 * On the way in, setLimits prepares a fresh parser, and requestFrom checks the finished message
 * and moves its parts into a Request; parseRequest chains the two over bytes already in memory. On
 * the way out, buildReply filters the handler's fields and sets the framing itself. The only state
 * kept between calls is each thread's Date text.
 */
#include "signage/http/wire.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

namespace signage::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down to the day, not toward zero, keeps the time of day from being negative.
  const sys_days day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(now - day));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// The Date of a reply sent now. Every reply carries one, and it changes once
// a second, so each thread keeps the text of its last second.
const std::string& httpDate(std::chrono::system_clock::time_point now) {
  thread_local std::chrono::sys_seconds second{};
  thread_local std::string text;
  const auto this_second = std::chrono::floor<std::chrono::seconds>(now);
  // The empty text marks a thread's first call, when second still holds the epoch and proves
  // nothing.
  if (text.empty() || this_second != second) {
    text = formatHttpDate(now);
    second = this_second;
  }
  return text;
}

// Refuses empty names, controls, blanks, non-ASCII bytes and separators, so "X-A: b" fails on its
// colon.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value as written: line breaks become blanks, so a value can never
// start a header line of its own.
std::string headerValue(std::string_view v) {
  std::string out(v);
  // Each byte is replaced singly, so "a\r\nb" keeps its length and gets two blanks.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

void setLimits(RequestParser& parser, const HttpOptions& options) {
  // Beast takes 32 bits here; without the clamp a limit of 2^32 would wrap to 0.
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
  // With a limit of Beast's own, a large Content-Length would fail before CappedBody could keep
  // the start of the body.
  parser.body_limit(boost::none);  // CappedBody enforces the cap
  // Must be set before any bytes are parsed: the default of 0 would cut off every body after one
  // byte.
  parser.get().body().limit = options.body_limit;
}

Result<Request> requestFrom(RequestParser::value_type& msg, bool truncated,
                            std::string remote_address, uint16_t remote_port) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = static_cast<int>(msg.version());
  for (const auto& field : msg) {
    req.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  Result<Target> target = parseTarget(req.target);
  if (!target) return target.error();
  // Counted even when the target names a host itself; only HTTP/1.0 and older may leave Host out.
  const std::size_t hosts = req.headers.Values("Host").size();
  if (hosts > 1 || (req.version >= 11 && hosts == 0)) {
    return Error::InvalidArgument("missing or repeated Host");
  }
  req.path = std::move(target->path);
  req.raw_path = std::move(target->raw_path);
  req.query = std::move(target->query);
  // A host in the target wins over the Host field.
  req.host = target->host.empty() ? std::string(req.headers.Get("Host")) : target->host;
  req.body = std::move(msg.body().data);
  req.body_truncated = truncated;
  req.remote_address = std::move(remote_address);
  req.remote_port = remote_port;
  return req;
}

ReplyMessage buildReply(Response res, bool head, unsigned version) {
  ReplyMessage reply;
  reply.version(version);
  reply.result(res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u);
  bool has_date = false;
  for (const auto& [name, value] : res.headers.fields()) {
    // A length or connection choice from the handler could contradict the framing set below.
    if (!isToken(name) || beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
      continue;
    }
    has_date = has_date || beast::iequals(name, "Date");
    // insert, unlike set, keeps repeated fields such as Set-Cookie.
    reply.insert(name, headerValue(value));
  }
  if (!has_date) reply.set(bhttp::field::date, httpDate(std::chrono::system_clock::now()));
  const int status = reply.result_int();
  if (status < 200 || status == 204 || status == 304) return reply;  // no body, no length
  // The body stays empty here, so prepare_payload would announce length 0 instead of the real
  // size.
  if (head) {
    reply.set(bhttp::field::content_length, std::to_string(res.body.size()));
    return reply;
  }
  reply.body() = std::move(res.body);
  // Must follow the body's move, since it takes the length from the body.
  reply.prepare_payload();
  return reply;
}

Result<Request> parseRequest(std::string_view bytes, const HttpOptions& options,
                             std::string remote_address) {
  RequestParser parser;
  setLimits(parser, options);
  // Lets one put run on from the header into the body instead of stopping after each part.
  parser.eager(true);
  error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_done() && used < bytes.size()) {
    const std::size_t n =
        parser.put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // need_more only means that this put ended inside an element, so the loop retries with the
    // remainder; without the check on n it would spin once nothing is consumed.
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (n == 0) break;  // the rest is no whole header or chunk: the bytes ended early
    }
  }
  // Input that ends inside the header or a counted body becomes an error here.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  bool truncated = false;
  // An oversized body is still a success: with a limit of 10 and 15 bytes sent, the Request
  // carries 11 and body_truncated. This test must precede the general error branch.
  if (ec == bhttp::error::body_limit && parser.get().body().truncated) {
    truncated = true;
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return Error::InvalidArgument("431 Request Header Fields Too Large");
  } else if (ec) {
    return Error::InvalidArgument(ec.message());
  }
  if (!parser.is_header_done()) return Error::InvalidArgument("incomplete request");
  return requestFrom(parser.get(), truncated, std::move(remote_address), 0);
}

}  // namespace signage::http
