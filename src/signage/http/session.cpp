#include "signage/http/session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

namespace signage::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes asked for when waiting for the start of a request, and drained per
// read when lingering before a close.
constexpr std::size_t kReadChunk = 4096;
// A lingering close stops draining after this many bytes.
constexpr std::size_t kLingerBytes = 256 * 1024;

// The peer ended the exchange, a limit ran out or we closed the socket: there
// is nobody left to reply to.
bool isConnectionEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor;
}

}  // namespace

void ListenerState::run(const Request& req, const Respond& respond) const {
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

Session::Session(tcp::socket socket, std::shared_ptr<ListenerState> shared)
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

Session::~Session() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->sessions.erase(this);
  }
  shared_->cv.notify_all();
}

void Session::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void Session::beginShutdown() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kLingering) self->close();
  });
}

void Session::forceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Session::awaitRequest() {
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
  stream_.expires_at(first_ ? accepted_ + opt().header_timeout : Clock::now() + opt().idle_timeout);
  stream_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->onFirstBytes(ec, n); });
}

void Session::onFirstBytes(error_code ec, std::size_t n) {
  if (phase_ == Phase::kClosed) return;
  if (ec) return close();
  buffer_.commit(n);
  request_start_ = first_ ? accepted_ : Clock::now();
  readHeader();
}

void Session::readHeader() {
  phase_ = Phase::kReading;
  stream_.expires_at(request_start_ + opt().header_timeout);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(error_code ec) {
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
  if (parseBuffered()) return;
  readBody();
}

// A body that arrived with its headers is parsed from the buffer here,
// saving a trip through another read. True when the request is complete or
// refused; false when more is to be read.
bool Session::parseBuffered() {
  if (buffer_.size() == 0) return false;
  error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == bhttp::error::need_more) return false;
  if (!ec && !parser_->is_done()) return false;
  onBody(ec);
  return true;
}

void Session::readBody() {
  stream_.expires_at(request_start_ + opt().request_timeout);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
}

void Session::onBody(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == bhttp::error::body_limit && parser_->get().body().truncated) {
    truncated_ = true;
  } else if (ec) {
    if (isConnectionEnd(ec)) return close();
    return replyAndClose(400, "400 Bad Request");
  }
  dispatch();
}

// Turns the parsed message into a Request and runs the handler, here or on a
// worker.
void Session::dispatch() {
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
  if (opt().answers_inline && opt().answers_inline(req)) return answerHere(req);
  abandoned_.emplace();
  req.abandoned = abandoned_->get_token();
  watchPeer();
  asio::post(shared_->workers, [shared = shared_, req = std::move(req), respond = responder()] {
    shared->run(req, respond);
  });
}

// Nothing reads the socket while a reply is owed, so a client that gives up
// (a proxy whose time limit ran out) would go unnoticed until the write. A
// wait for readability sees its close without taking any bytes: the first
// bytes of a pipelined request end the watch and stay where they are. The
// socket's state is read when the wait ends, so a wait begun for an earlier
// request serves the one now owed.
void Session::watchPeer() {
  if (watching_) return;
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->watching_ = false;
    if (ec == asio::error::operation_aborted || self->phase_ != Phase::kHandling) return;
    if (!ec) {
      tcp::socket& socket = self->stream_.socket();
      socket.non_blocking(true, ec);
      if (ec) return;
      char byte;
      const std::size_t got = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      error_code ignored;
      socket.non_blocking(false, ignored);
      if (got > 0) return;  // a pipelined request: the client is still there
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return self->watchPeer();  // woken without cause
      }
    }
    // The end of the stream, or an error: nobody will read the reply.
    if (self->abandoned_) self->abandoned_->request_stop();
  });
}

// The Respond for the request being handled. It holds the session weakly, so
// a reply still owed cannot keep a closed connection alive, and posts the
// reply to the session's executor unless the listener has ended.
Respond Session::responder() {
  struct Slot {
    std::weak_ptr<Session> session;
    std::shared_ptr<ListenerState> shared;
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

// Runs the handler here, on the session's thread. A reply given before the
// handler returns is written at once, without the trip through the
// listener's lock and the executor's queue; one given later, by a handler
// that broke the answers_inline promise, still arrives the usual way.
void Session::answerHere(const Request& req) {
  struct Box {
    explicit Box(Respond l) : late(std::move(l)) {}
    std::mutex mu;
    bool returned = false;  // the handler has returned; later replies go to late
    bool answered = false;
    std::optional<Response> reply;
    const Respond late;
  };
  auto box = std::make_shared<Box>(responder());
  shared_->run(req, [box](Response res) {
    std::unique_lock lock(box->mu);
    if (box->answered) return;
    box->answered = true;
    if (!box->returned) {
      box->reply = std::move(res);
      return;
    }
    lock.unlock();
    box->late(std::move(res));
  });
  std::optional<Response> reply;
  {
    std::lock_guard lock(box->mu);
    box->returned = true;
    reply = std::move(box->reply);
  }
  if (reply) onResponse(std::move(*reply));
}

void Session::onResponse(Response res) {
  handling_.reset();
  abandoned_.reset();
  if (phase_ == Phase::kClosed) return;
  const bool close_asked = beast::iequals(res.headers.Get("Connection"), "close");
  const bool keep = keep_alive_ && !close_asked && !shared_->stopping.load();
  write(buildReply(std::move(res), head_, version_), keep);
}

// A reply made by the listener itself (431, 400); the connection then ends.
void Session::replyAndClose(int status, std::string_view text) {
  head_ = false;
  write(buildReply(textResponse(status, text), false, 11), false);
}

void Session::write(ReplyMessage reply, bool keep) {
  phase_ = Phase::kWriting;
  reply.keep_alive(keep);
  reply_.emplace(std::move(reply));
  stream_.expires_at(headers_done_.value_or(Clock::now()) + opt().write_timeout);
  bhttp::async_write(
      stream_, *reply_,
      [self = shared_from_this(), keep](error_code ec, std::size_t) { self->onWritten(ec, keep); });
}

void Session::onWritten(error_code ec, bool keep) {
  reply_.reset();
  if (phase_ == Phase::kClosed) return;
  if (ec) return close();
  if (!keep) return lingerClose();
  first_ = false;
  awaitRequest();
}

// Half-closes, then reads and drops what the client still sends for a while:
// closing with unread data would reset the connection and could destroy the
// reply in flight.
void Session::lingerClose() {
  phase_ = Phase::kLingering;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  stream_.expires_after(opt().linger_timeout);
  drain();
}

void Session::drain() {
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::kClosed) return;
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->close();
                            self->drain();
                          });
}

void Session::close() {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kHandling && abandoned_) abandoned_->request_stop();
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

}  // namespace signage::http
