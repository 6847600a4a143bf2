// Session: one accepted connection from its first byte to its close, and
// ListenerState, what every session of one serveHTTP call shares.
//
// Internal to http/: only the listener (listener.cpp) makes sessions. A
// session reads a request within the time and size limits of HttpOptions,
// runs the handler on a worker thread (or, for a request that
// HttpOptions::answers_inline picks, on its own thread), writes the reply and
// then waits for the next request or closes. It has at most one request with
// the handler or being written at a time; requests the client pipelines stay
// unread in its buffer until then. While a worker's reply is owed it watches
// for the client's close, which it tells the handler through
// Request::abandoned. After a reply that ends the connection it drains what
// the client still sends for a while (a lingering close), so that the client
// sees the reply rather than a reset.
//
// Thread safety: a Session's members are touched only on its executor (the
// socket's: an io_context that one thread runs); start, beginShutdown and
// forceClose may be called from any thread and hand their work to it. The
// handler sees only the Request it is given.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "signage/http/options.h"
#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/http/wire.h"

namespace signage::http {

class Session;

// What every session of one serveHTTP call shares. Sessions and the replies
// that handlers still owe hold it by shared_ptr, so it outlives them all.
struct ListenerState {
  ListenerState(HttpOptions o, AsyncHandler h, boost::asio::thread_pool::executor_type w)
      : options(std::move(o)), handler(std::move(h)), workers(w) {}

  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }

  // Runs the handler; an escaped exception becomes a 500 that closes the
  // connection, unless the handler has already answered.
  void run(const Request& req, const Respond& respond) const;

  // Constant after construction.
  const HttpOptions options;
  const AsyncHandler handler;
  const boost::asio::thread_pool::executor_type workers;

  // Set once, when the stop begins; read by sessions on their threads.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;  // signalled when a session ends
  // Protected by mu: every live session, removed by its destructor.
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
  // Protected by mu: the I/O threads have ended; a reply that comes now is
  // dropped, since nothing would write it.
  bool ended = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The accept counts as the start of the first request. The caller adds the
  // session to shared->sessions; the destructor removes it.
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ListenerState> shared);
  ~Session();

  // Begins waiting for the first request.
  void start();

  // The stop has begun: a connection between requests closes now; one with a
  // request in progress closes after its reply.
  void beginShutdown();

  // The grace period is over: closes now, whatever is in progress.
  void forceClose();

 private:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  const HttpOptions& opt() const { return shared_->options; }

  void awaitRequest();
  void onFirstBytes(error_code ec, std::size_t n);
  void readHeader();
  void onHeader(error_code ec);
  bool parseBuffered();
  void readBody();
  void onBody(error_code ec);
  void dispatch();
  void watchPeer();
  void answerHere(const Request& req);
  Respond responder();
  void onResponse(Response res);
  void replyAndClose(int status, std::string_view text);
  void write(ReplyMessage reply, bool keep);
  void onWritten(error_code ec, bool keep);
  void lingerClose();
  void drain();
  void close();

  boost::beast::tcp_stream stream_;
  const std::shared_ptr<ListenerState> shared_;
  boost::beast::flat_buffer buffer_;
  const Clock::time_point accepted_;
  std::string remote_address_;
  uint16_t remote_port_ = 0;

  Phase phase_ = Phase::kIdle;
  bool first_ = true;  // no request has been answered on this connection yet
  std::optional<RequestParser> parser_;
  bool truncated_ = false;
  Clock::time_point request_start_;
  std::optional<Clock::time_point> headers_done_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::optional<ReplyMessage> reply_;
  std::size_t drained_ = 0;
  std::shared_ptr<Session> handling_;  // set while a reply is owed
  // Stopped when the client goes while a worker's reply is owed: the source
  // of that request's Request::abandoned.
  std::optional<std::stop_source> abandoned_;
  bool watching_ = false;  // a wait for the client's next bytes or close is pending
};

}  // namespace signage::http
