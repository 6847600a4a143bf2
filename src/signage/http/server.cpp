#include "signage/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace signage::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bytes asked for when waiting for the start of a request, and drained per
// read when lingering before a close.
constexpr std::size_t kReadChunk = 4096;
// A lingering close stops draining after this many bytes.
constexpr std::size_t kLingerBytes = 256 * 1024;

// A string body whose reader keeps at most limit + 1 bytes and then fails
// with bhttp::error::body_limit, so an oversized body costs bounded memory
// and its handler still sees that it was too long. Content-Length reserves
// no more than that either.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        body_.data.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(*length, static_cast<std::uint64_t>(body_.limit) + 1)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        const std::size_t room = body_.limit + 1 - body_.data.size();
        const std::size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        used += take;
        if (body_.data.size() > body_.limit) {
          body_.truncated = true;
          ec = bhttp::error::body_limit;
          break;
        }
      }
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<CappedBody>;
using Reply = bhttp::response<bhttp::string_body>;

void setLimits(Parser& parser, const HttpOptions& options) {
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
  parser.body_limit(boost::none);  // CappedBody enforces the cap
  parser.get().body().limit = options.body_limit;
}

// The Request of a parsed message; fails (the listener answers 400) for a
// target of no accepted form, or a Host header missing from HTTP/1.1 or
// given twice. Moves the body out of msg.
Result<Request> requestFrom(Parser::value_type& msg, bool truncated, std::string remote_address,
                            uint16_t remote_port) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = static_cast<int>(msg.version());
  for (const auto& field : msg) {
    req.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  Result<Target> target = parseTarget(req.target);
  if (!target) return target.error();
  const std::size_t hosts = req.headers.Values("Host").size();
  if (hosts > 1 || (req.version >= 11 && hosts == 0)) {
    return Error::InvalidArgument("missing or repeated Host");
  }
  req.path = std::move(target->path);
  req.raw_path = std::move(target->raw_path);
  req.query = std::move(target->query);
  req.host = target->host.empty() ? std::string(req.headers.Get("Host")) : target->host;
  req.body = std::move(msg.body().data);
  req.body_truncated = truncated;
  req.remote_address = std::move(remote_address);
  req.remote_port = remote_port;
  return req;
}

// The peer ended the exchange, a limit ran out or we closed the socket: there
// is nobody left to reply to.
bool isConnectionEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor;
}

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

class Session;

// What every session of one serveHTTP call shares. Sessions and the replies
// that handlers still owe hold it by shared_ptr, so it outlives them all.
struct Shared {
  Shared(HttpOptions o, AsyncHandler h, asio::thread_pool::executor_type w)
      : options(std::move(o)), handler(std::move(h)), workers(w) {}

  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }

  // Runs the handler; an escaped exception becomes a 500 that closes the
  // connection, unless the handler has already answered.
  void run(const Request& req, const Respond& respond) const {
    try {
      return handler(req, respond);
    } catch (const std::exception& e) {
      log("http: handler fault serving " + req.method + " " + req.raw_path + ": " + e.what());
    } catch (...) {
      log("http: handler fault serving " + req.method + " " + req.raw_path);
    }
    Response r = textResponse(500, "500 Internal Server Error");
    r.headers.Set("Connection", "close");
    respond(std::move(r));
  }

  // Constant after construction.
  const HttpOptions options;
  const AsyncHandler handler;
  const asio::thread_pool::executor_type workers;

  // Set once, when the stop begins; read by sessions on their strands.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;  // signalled when a session ends
  // Protected by mu: every live session, removed by its destructor.
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
  // Protected by mu: the I/O threads have ended; a reply that comes now is
  // dropped, since nothing would write it.
  bool ended = false;
};

// One connection. All members are touched only on the connection's strand
// (the socket's executor); the worker thread sees only the Request it is given.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        buffer_(shared_->options.header_limit + 65536),
        accepted_(Clock::now()) {
    error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_address_ = peer.address().to_string();
      remote_port_ = peer.port();
    }
  }

  ~Session() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->sessions.erase(this);
    }
    shared_->cv.notify_all();
  }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  }

  // The stop has begun: a connection between requests closes now; one with a
  // request in progress closes after its reply.
  void beginShutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kLingering) self->close();
    });
  }

  // The grace period is over.
  void forceClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  const HttpOptions& opt() const { return shared_->options; }

  void awaitRequest() {
    if (shared_->stopping.load()) return close();
    parser_.emplace();
    setLimits(*parser_, opt());
    truncated_ = false;
    headers_done_.reset();

    if (buffer_.size() > 0) {  // a pipelined request is already here
      request_start_ = Clock::now();
      return readHeader();
    }
    phase_ = Phase::kIdle;
    stream_.expires_at(first_ ? accepted_ + opt().header_timeout
                              : Clock::now() + opt().idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onFirstBytes(ec, n); });
  }

  void onFirstBytes(error_code ec, std::size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return close();
    buffer_.commit(n);
    request_start_ = first_ ? accepted_ : Clock::now();
    readHeader();
  }

  void readHeader() {
    phase_ = Phase::kReading;
    stream_.expires_at(request_start_ + opt().header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return replyAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (isConnectionEnd(ec)) return close();
      return replyAndClose(400, "400 Bad Request");
    }
    headers_done_ = Clock::now();
    if (parser_->is_done()) return dispatch();

    const auto& msg = parser_->get();
    const auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && beast::iequals(expect, "100-continue")) {
      stream_.expires_at(request_start_ + opt().request_timeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_at(request_start_ + opt().request_timeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec == bhttp::error::body_limit && parser_->get().body().truncated) {
      truncated_ = true;
    } else if (ec) {
      if (isConnectionEnd(ec)) return close();
      return replyAndClose(400, "400 Bad Request");
    }
    dispatch();
  }

  // Turns the parsed message into a Request and runs the handler on a worker.
  void dispatch() {
    auto& msg = parser_->get();
    Result<Request> parsed = requestFrom(msg, truncated_, remote_address_, remote_port_);
    if (!parsed) return replyAndClose(400, "400 Bad Request");
    Request req = std::move(*parsed);

    head_ = req.method == "HEAD";
    version_ = msg.version();
    keep_alive_ = msg.keep_alive() && !truncated_;
    parser_.reset();
    phase_ = Phase::kHandling;
    // The handler may answer after it returns; until then, or until the
    // connection closes, the session keeps itself.
    handling_ = shared_from_this();
    asio::post(shared_->workers,
               [shared = shared_, req = std::move(req), respond = responder()] {
                 shared->run(req, respond);
               });
  }

  // The Respond for the request being handled. It holds the session weakly,
  // so a reply still owed cannot keep a closed connection alive, and posts
  // the reply to the session's strand unless the listener has ended.
  Respond responder() {
    struct Slot {
      std::weak_ptr<Session> session;
      std::shared_ptr<Shared> shared;
      std::atomic<bool> used{false};
    };
    auto slot = std::make_shared<Slot>();
    slot->session = weak_from_this();
    slot->shared = shared_;
    return [slot](Response res) {
      if (slot->used.exchange(true)) return;
      std::lock_guard lock(slot->shared->mu);
      if (slot->shared->ended) return;
      std::shared_ptr<Session> s = slot->session.lock();
      if (!s) return;
      // Moved into the posted call, so that the last reference never drops
      // here, under mu, which the session's destructor takes.
      const auto executor = s->stream_.get_executor();
      asio::post(executor, [s = std::move(s), res = std::move(res)]() mutable {
        s->onResponse(std::move(res));
      });
    };
  }

  void onResponse(Response res) {
    handling_.reset();
    if (phase_ == Phase::kClosed) return;
    const bool close_asked = beast::iequals(res.headers.Get("Connection"), "close");
    const bool keep = keep_alive_ && !close_asked && !shared_->stopping.load();
    write(buildReply(std::move(res), head_, version_), keep);
  }

  // A reply made by the listener itself (431, 400); the connection then ends.
  void replyAndClose(int status, std::string_view text) {
    head_ = false;
    write(buildReply(textResponse(status, text), false, 11), false);
  }

  static Reply buildReply(Response res, bool head, unsigned version) {
    Reply reply;
    reply.version(version);
    reply.result(res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u);
    bool has_date = false;
    for (const auto& [name, value] : res.headers.fields()) {
      if (!isToken(name) || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
        continue;
      }
      has_date = has_date || beast::iequals(name, "Date");
      reply.insert(name, headerValue(value));
    }
    if (!has_date) reply.set(bhttp::field::date, httpDate(std::chrono::system_clock::now()));
    const int status = reply.result_int();
    if (status < 200 || status == 204 || status == 304) return reply;  // no body, no length
    if (head) {
      reply.set(bhttp::field::content_length, std::to_string(res.body.size()));
      return reply;
    }
    reply.body() = std::move(res.body);
    reply.prepare_payload();
    return reply;
  }

  void write(Reply reply, bool keep) {
    phase_ = Phase::kWriting;
    reply.keep_alive(keep);
    reply_.emplace(std::move(reply));
    stream_.expires_at(headers_done_.value_or(Clock::now()) + opt().write_timeout);
    bhttp::async_write(stream_, *reply_,
                       [self = shared_from_this(), keep](error_code ec, std::size_t) {
                         self->onWritten(ec, keep);
                       });
  }

  void onWritten(error_code ec, bool keep) {
    reply_.reset();
    if (phase_ == Phase::kClosed) return;
    if (ec) return close();
    if (!keep) return lingerClose();
    first_ = false;
    awaitRequest();
  }

  // Half-closes, then reads and drops what the client still sends for a
  // while: closing with unread data would reset the connection and could
  // destroy the reply in flight.
  void lingerClose() {
    phase_ = Phase::kLingering;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(opt().linger_timeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (self->phase_ == Phase::kClosed) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    // Every caller holds a reference of its own, so this is never the last.
    handling_.reset();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Cancel before closing: Wine's close leaves a pending overlapped write
    // uncompleted, and the I/O threads would wait for it for ever.
    stream_.cancel();
    stream_.close();
  }

  beast::tcp_stream stream_;
  const std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  const Clock::time_point accepted_;
  std::string remote_address_;
  uint16_t remote_port_ = 0;

  Phase phase_ = Phase::kIdle;
  bool first_ = true;  // no request has been answered on this connection yet
  std::optional<Parser> parser_;
  bool truncated_ = false;
  Clock::time_point request_start_;
  std::optional<Clock::time_point> headers_done_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::optional<Reply> reply_;
  std::size_t drained_ = 0;
  std::shared_ptr<Session> handling_;  // set while a reply is owed
};

// Accepts connections on one listening socket. Lives in serveHTTP's frame;
// every member is touched on the acceptor's strand only, except fatal_,
// which serveHTTP reads under shared->mu.
class Listener {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor& acceptor, std::shared_ptr<Shared> shared,
           std::string address)
      : ioc_(ioc),
        acceptor_(acceptor),
        retry_(acceptor.get_executor()),
        shared_(std::move(shared)),
        address_(std::move(address)) {}

  void start() {
    asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
  }

  // Closes the listening socket on its strand; the pending accept ends.
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

  // Protected by shared->mu.
  std::optional<Error> fatal_;

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        {
          std::lock_guard lock(shared_->mu);
          fatal_ = Error::Unavailable("accept tcp " + address_ + ": " + ec.message());
        }
        shared_->cv.notify_all();
        return;
      }
      backoff_ = std::min(backoff_ == HttpOptions::ms(0) ? HttpOptions::ms(5) : backoff_ * 2,
                          HttpOptions::ms(1000));
      shared_->log("http: accept error: " + ec.message() + "; retrying in " +
                   std::to_string(backoff_.count()) + "ms");
      retry_.expires_after(backoff_);
      retry_.async_wait([this](error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) accept();
      });
      return;
    }
    backoff_ = HttpOptions::ms(0);
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->stopping.load()) {
        session = std::make_shared<Session>(std::move(socket), shared_);
        shared_->sessions.emplace(session.get(), session);
      }
    }
    if (session) session->start();
    accept();
  }

  asio::io_context& ioc_;
  tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
  const std::shared_ptr<Shared> shared_;
  const std::string address_;
  HttpOptions::ms backoff_{0};
};

// Resolves and binds address; on success acceptor listens.
Status bindAddress(asio::io_context& ioc, tcp::acceptor& acceptor, const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  Result<std::pair<std::string, std::string>> parts = splitHostPort(address);
  if (!parts) return parts.error().Wrap(prefix);
  auto& [host, port] = *parts;
  if (port.empty()) port = "0";

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in where possible, else IPv4.
    unsigned short number = 0;
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec) return Error::InvalidArgument(prefix + "lookup port " + port + ": " + ec.message());
    number = found.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  } else {
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Error::Unavailable(prefix + "lookup " + host + ": " + ec.message());
    std::vector<tcp::endpoint> v6;
    for (const auto& entry : found) {
      (entry.endpoint().address().is_v4() ? candidates : v6).push_back(entry.endpoint());
    }
    candidates.insert(candidates.end(), v6.begin(), v6.end());
    candidates.resize(std::min<std::size_t>(candidates.size(), 1));
    if (candidates.empty()) return Error::Unavailable(prefix + "lookup " + host + ": no address");
  }

  error_code last;
  for (const tcp::endpoint& ep : candidates) {
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted server bind while connections of its predecessor
    // linger in TIME_WAIT; on POSIX it never lets two listeners share a port.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    last = ec;
  }
  error_code ignored;
  acceptor.close(ignored);
  return Error::Unavailable(prefix + "bind: " + last.message());
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return Error::InvalidArgument("address " + std::string(address) + ": missing ']'");
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Error::InvalidArgument("address " + std::string(address) +
                                    ": missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::InvalidArgument("address " + std::string(address) +
                                    ": missing port in address");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return Error::InvalidArgument("address " + std::string(address) +
                                    ": too many colons in address");
    }
  }
  if (port.find_first_of("[]:") != std::string_view::npos) {
    return Error::InvalidArgument("address " + std::string(address) + ": malformed port");
  }
  return std::pair<std::string, std::string>(host, port);
}

Result<Request> parseRequest(std::string_view bytes, const HttpOptions& options,
                             std::string remote_address) {
  Parser parser;
  setLimits(parser, options);
  parser.eager(true);
  error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_done() && used < bytes.size()) {
    const std::size_t n =
        parser.put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (n == 0) break;  // the rest is no whole header or chunk: the bytes ended early
    }
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  bool truncated = false;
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

Status serveHTTP(std::stop_token stop, std::string address, Handler handler, HttpOptions options) {
  return serveHTTP(
      stop, std::move(address),
      [handler = std::move(handler)](const Request& req, const Respond& respond) {
        respond(handler(req));
      },
      std::move(options));
}

Status serveHTTP(std::stop_token stop, std::string address, AsyncHandler handler,
                 HttpOptions options) {
  if (options.log) options.log("Listening on " + address);
  const int io_threads = std::max(1, options.io_threads);
  const int worker_threads = std::max(1, options.worker_threads);
  const auto grace = options.shutdown_grace;

  // Destroyed in reverse: the worker pool before the io_context, whose
  // sockets the sessions in queued handlers still own.
  asio::io_context ioc(io_threads);
  tcp::acceptor acceptor(asio::make_strand(ioc));
  if (Status bound = bindAddress(ioc, acceptor, address); !bound) return bound;
  const uint16_t port = acceptor.local_endpoint().port();
  auto on_listening = std::move(options.on_listening);

  asio::thread_pool workers(static_cast<std::size_t>(worker_threads));
  auto shared =
      std::make_shared<Shared>(std::move(options), std::move(handler), workers.get_executor());
  Listener listener(ioc, acceptor, shared, address);
  listener.start();

  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) {
    threads.emplace_back([&ioc, &shared] {
      try {
        ioc.run();
      } catch (const std::exception& e) {
        shared->log(std::string("http: I/O thread fault: ") + e.what());
      }
    });
  }

  bool stop_seen = false;
  {
    // The callback closes the listening socket before request_stop() returns,
    // so that a connection attempted after the stop is refused.
    std::stop_callback on_stop(stop, [&] {
      auto closed = std::make_shared<std::promise<void>>();
      std::future<void> done = closed->get_future();
      asio::post(acceptor.get_executor(), [&listener, closed] {
        listener.close();
        closed->set_value();
      });
      // Never block an I/O thread on itself.
      if (!ioc.get_executor().running_in_this_thread()) done.wait();
      {
        std::lock_guard lock(shared->mu);
        stop_seen = true;
      }
      shared->cv.notify_all();
    });
    // Only now, with the stop hooked up, may a caller rely on the listener.
    if (on_listening) on_listening(port);
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return stop_seen || listener.fatal_.has_value(); });
  }

  std::optional<Error> fatal;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(shared->mu);
    fatal = listener.fatal_;
    shared->stopping.store(true);
    for (auto& [key, weak] : shared->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  if (!stop_seen) asio::post(acceptor.get_executor(), [&listener] { listener.close(); });

  if (!fatal) {
    for (auto& s : open) s->beginShutdown();
    open.clear();
    std::unique_lock lock(shared->mu);
    shared->cv.wait_for(lock, grace, [&] { return shared->sessions.empty(); });
  }

  {
    std::lock_guard lock(shared->mu);
    for (auto& [key, weak] : shared->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->forceClose();
  open.clear();

  // Handler calls already running finish; queued ones are dropped.
  workers.stop();
  workers.join();
  guard.reset();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
  }

  if (fatal) return *fatal;
  return {};
}

}  // namespace signage::http
