#include "signage/http/listener.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "signage/http/address.h"
#include "signage/http/session.h"

namespace signage::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors that pass (descriptors or memory running out, a connection dropped
// before it was accepted): the listener backs off and accepts again.
bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error;
}

// One io_context per I/O thread, each run by that thread alone. A connection
// lives on one of them, so its handlers never run at once and need no
// strand, and the threads share no queue, lock or timer heap per request.
using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

// Accepts connections on one listening socket and deals them out to the
// contexts in turn. Lives in serveHTTP's frame; every member is touched on
// the acceptor's strand only, except fatal_, which serveHTTP reads under
// shared->mu.
class Listener {
 public:
  Listener(const Contexts& contexts, tcp::acceptor& acceptor, std::shared_ptr<ListenerState> shared,
           std::string address)
      : contexts_(contexts),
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
    asio::io_context& next = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(
        next, [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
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

  const Contexts& contexts_;
  std::size_t next_ = 0;  // the context of the next connection, modulo their number
  tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
  const std::shared_ptr<ListenerState> shared_;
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

  // Destroyed in reverse: the worker pool before the io_contexts, whose
  // sockets the sessions in queued handlers still own.
  Contexts contexts;
  for (int i = 0; i < io_threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& ioc = *contexts.front();  // the acceptor's
  tcp::acceptor acceptor(asio::make_strand(ioc));
  if (Status bound = bindAddress(ioc, acceptor, address); !bound) return bound;
  const uint16_t port = acceptor.local_endpoint().port();
  auto on_listening = std::move(options.on_listening);

  asio::thread_pool workers(static_cast<std::size_t>(worker_threads));
  auto shared = std::make_shared<ListenerState>(std::move(options), std::move(handler),
                                                workers.get_executor());
  Listener listener(contexts, acceptor, shared, address);
  listener.start();

  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  for (const auto& context : contexts) {
    guards.push_back(asio::make_work_guard(*context));
    threads.emplace_back([&context = *context, &shared] {
      try {
        context.run();
      } catch (const std::exception& e) {
        shared->log(std::string("http: I/O thread fault: ") + e.what());
      }
    });
  }
  const auto on_io_thread = [&contexts] {
    return std::any_of(contexts.begin(), contexts.end(),
                       [](const auto& c) { return c->get_executor().running_in_this_thread(); });
  };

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
      if (!on_io_thread()) done.wait();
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
  for (Guard& g : guards) g.reset();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
  }

  if (fatal) return *fatal;
  return {};
}

}  // namespace signage::http
