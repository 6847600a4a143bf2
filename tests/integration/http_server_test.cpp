// serveHTTP over real loopback sockets: limits, keep-alive, concurrency and the
// graceful stop. Limits are made short through HttpOptions; the tests wait on
// events, never on fixed sleeps. Every client read has a hang guard so that a
// broken server fails a test instead of stalling the run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "signage/http/listener.h"

namespace signage::http {
namespace {

using namespace std::chrono_literals;

// Upper bound on any single wait in these tests; reaching it is a failure.
constexpr auto kHangGuard = 10s;

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking client connection with receive and send time-outs.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kHangGuard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      connect_errno_ = errno;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connect_errno_ == 0; }
  int connect_errno() const { return connect_errno_; }

  uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; for a reply to HEAD the body is not read.
  std::optional<RawResponse> read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      const std::string line = head_text.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(name, value);
    }
    if (head || r.status == 100) return r;
    const std::size_t length = std::stoul(
        r.header("content-length").empty() ? std::string("0") : r.header("content-length"));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True once the server has closed the connection (end of stream or reset)
  // with no further bytes; false on stray bytes or when the guard runs out.
  bool waitClosed() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && (errno == ECONNRESET || errno == EPIPE);
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int connect_errno_ = 0;
  std::string buf_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Runs serveHTTP on 127.0.0.1 port 0 in a thread of its own.
class TestServer {
 public:
  // H is a Handler or an AsyncHandler.
  template <class H>
  TestServer(H handler, HttpOptions options = {}, std::string address = "127.0.0.1:0") {
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    options.on_listening = [this](uint16_t port) { port_promise_.set_value(port); };
    result_ = std::async(std::launch::async, [this, handler = std::move(handler),
                                              options = std::move(options), address]() mutable {
      return serveHTTP(stop_.get_token(), address, std::move(handler), std::move(options));
    });
    auto port = port_promise_.get_future();
    if (port.wait_for(kHangGuard) == std::future_status::ready) port_ = port.get();
  }

  ~TestServer() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }

  uint16_t port() const { return port_; }

  // Fires the stop; once this returns the listener no longer accepts.
  void requestStop() { stop_.request_stop(); }

  // The result of serveHTTP, or an error if it has not returned in time.
  Status result() {
    if (result_.wait_for(kHangGuard) != std::future_status::ready) {
      return Error::Internal("serveHTTP did not return");
    }
    return result_.get();
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::stop_source stop_;
  std::promise<uint16_t> port_promise_;
  uint16_t port_ = 0;
  std::future<Status> result_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// A one-shot gate a handler can wait on; opened by the test.
class Gate {
 public:
  void open() { promise_.set_value(); }
  bool wait() const { return future_.wait_for(kHangGuard) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Echoes what the handler saw.
Response echo(const Request& req) {
  Response r;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = req.method + " " + req.path + " q=" + req.query + " host=" + req.host +
           " port=" + std::to_string(req.remote_port) + " addr=" + req.remote_address +
           " body=" + req.body + " truncated=" + (req.body_truncated ? "yes" : "no");
  return r;
}

TEST(HttpServerTest, ServesRequestsOnOneKeptAliveConnection) {
  TestServer server(echo);
  ASSERT_NE(server.port(), 0);
  Conn conn(server.port());
  ASSERT_TRUE(conn.connected());
  const std::string me = std::to_string(conn.localPort());

  ASSERT_TRUE(conn.send(get("/a?x=1")));
  auto first = conn.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body,
            "GET /a q=x=1 host=test port=" + me + " addr=127.0.0.1 body= truncated=no");
  EXPECT_EQ(first->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first->header("content-length"), std::to_string(first->body.size()));
  EXPECT_FALSE(first->header("date").empty());
  EXPECT_NE(first->header("connection"), "close");

  // HEAD: the length of the GET body, and no body on the wire, or the next
  // reply on this connection would not parse.
  ASSERT_TRUE(conn.send("HEAD /b HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto head = conn.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"),
            std::to_string(std::string("HEAD /b q= host=test port=" + me +
                                       " addr=127.0.0.1 body= truncated=no")
                               .size()));

  const std::string body = "{\"revision\":4}";
  ASSERT_TRUE(conn.send("POST http://127.0.0.1:8765/c HTTP/1.1\r\nHost: other\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  auto third = conn.read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "POST /c q= host=127.0.0.1:8765 port=" + me +
                             " addr=127.0.0.1 body=" + body + " truncated=no");
}

TEST(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  TestServer server(echo);
  Conn conn(server.port());
  ASSERT_TRUE(conn.send(get("/one") + get("/two") + get("/three", "Connection: close\r\n")));
  for (const char* path : {"/one", "/two", "/three"}) {
    auto r = conn.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body.substr(0, 4 + std::strlen(path)), std::string("GET ") + path);
  }
  EXPECT_TRUE(conn.waitClosed());
}

TEST(HttpServerTest, RefusesMalformedAndOversizedHeaders) {
  TestServer server(echo);
  struct Case {
    std::string name;
    std::string request;
    int want;
  };
  const std::string big(20000, 'a');
  const std::string fits(16000, 'a');
  const Case kCases[] = {
      {"headers over 16384 bytes", get("/", "X-Big: " + big + "\r\n"), 431},
      {"headers within the limit", get("/", "X-Big: " + fits + "\r\n"), 200},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"target in authority form", "GET example.test:80 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.want != 200) {
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(conn.waitClosed());
    }
  }
}

TEST(HttpServerTest, ClosesConnectionsWhoseLimitsRunOut) {
  HttpOptions options;
  options.header_timeout = 100ms;
  options.request_timeout = 300ms;
  options.idle_timeout = 100ms;
  TestServer server(echo, options);

  {
    SCOPED_TRACE("headers stalled half way");
    Conn conn(server.port());
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: te"));
    EXPECT_TRUE(conn.waitClosed());
  }
  {
    SCOPED_TRACE("nothing sent at all");
    Conn conn(server.port());
    EXPECT_TRUE(conn.waitClosed());
  }
  {
    SCOPED_TRACE("body stalled half way");
    Conn conn(server.port());
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(conn.waitClosed());
  }
  {
    SCOPED_TRACE("kept alive, then idle");
    Conn conn(server.port());
    ASSERT_TRUE(conn.send(get("/")));
    ASSERT_TRUE(conn.read());
    EXPECT_TRUE(conn.waitClosed());
  }
}

TEST(HttpServerTest, CapsTheBodyAndLetsTheHandlerSeeIt) {
  HttpOptions options;
  options.body_limit = 1000;
  std::mutex mu;
  std::vector<std::pair<std::size_t, bool>> seen;
  TestServer server(
      [&](const Request& req) {
        std::lock_guard lock(mu);
        seen.emplace_back(req.body.size(), req.body_truncated);
        return textResponse(400, "too long");
      },
      options);

  struct Case {
    std::string name;
    std::string request;
    std::size_t want_size;
    bool want_truncated;
  };
  const auto post = [](std::size_t n, const std::string& declared) {
    return "POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: " + declared + "\r\n\r\n" +
           std::string(n, 'x');
  };
  std::string chunked = "POST /api/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) chunked += "190\r\n" + std::string(400, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  const Case kCases[] = {
      {"exactly the cap", post(1000, "1000"), 1000, false},
      {"one byte over", post(1001, "1001"), 1001, true},
      {"far over", post(5000, "5000"), 1001, true},
      // Only part of a huge declared body is ever sent; the cap still ends it.
      {"declared terabyte", post(3000, "1000000000000"), 1001, true},
      {"chunked over", chunked, 1001, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Conn conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "too long");
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, c.want_size);
      EXPECT_EQ(seen[0].second, c.want_truncated);
    }
    if (c.want_truncated) {
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(conn.waitClosed());
    }
  }
}

TEST(HttpServerTest, AnswersContinueBeforeTheBody) {
  TestServer server(echo);
  Conn conn(server.port());
  ASSERT_TRUE(conn.send(
      "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.send("hello"));
  auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("body=hello"), std::string::npos);
}

TEST(HttpServerTest, WritesHandlerRepliesSafely) {
  TestServer server([](const Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    Response r;
    r.status = req.path == "/empty" ? 204 : 200;
    r.headers.Add("Set-Cookie", "a=1");
    r.headers.Add("Set-Cookie", "b=2");
    r.headers.Set("X-Note", "line\r\nX-Injected: yes");
    r.headers.Set("Content-Length", "999");
    r.body = "ok";
    return r;
  });
  Conn conn(server.port());
  ASSERT_TRUE(conn.send(get("/")));
  std::string raw;
  auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");  // the listener's Content-Length, not the handler's
  EXPECT_EQ(r->header("content-length"), "2");
  EXPECT_EQ(r->header("x-note"), "line  X-Injected: yes");
  EXPECT_EQ(r->header("x-injected"), "");

  ASSERT_TRUE(conn.send(get("/empty")));
  auto empty = conn.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->header("content-length"), "");

  ASSERT_TRUE(conn.send(get("/throw")));
  auto fault = conn.read();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_TRUE(conn.waitClosed());
  bool logged = false;
  for (const std::string& line : server.logs()) logged |= line.find("boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(HttpServerTest, SlowHandlerDoesNotDelayOtherConnections) {
  HttpOptions options;
  options.io_threads = 1;
  Gate entered;
  Gate release;
  TestServer server(
      [&](const Request& req) {
        if (req.path == "/slow") {
          entered.open();
          release.wait();
        }
        return textResponse(200, req.path);
      },
      options);

  Conn slow(server.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  ASSERT_TRUE(entered.wait());

  // While /slow holds a worker, other connections are still read and answered.
  for (int i = 0; i < 3; ++i) {
    Conn quick(server.port());
    ASSERT_TRUE(quick.send(get("/healthz")));
    auto r = quick.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/healthz");
  }

  release.open();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
}

TEST(HttpServerTest, AnswersChosenRequestsOnTheThreadThatReadThem) {
  HttpOptions options;
  options.io_threads = 1;
  options.worker_threads = 1;
  options.answers_inline = [](const Request& req) { return req.path.starts_with("/here"); };
  Gate entered;
  Gate release;
  Gate owed;  // opened once /here-late has returned without its reply
  std::mutex mu;
  Respond kept;  // the reply /here-late owes, protected by mu
  TestServer server(AsyncHandler([&](const Request& req, Respond respond) {
                      if (req.path == "/slow") {
                        entered.open();
                        release.wait();
                      } else if (req.path == "/here-throws") {
                        throw std::runtime_error("broken");
                      } else if (req.path == "/here-late") {
                        {
                          std::lock_guard lock(mu);
                          kept = std::move(respond);
                        }
                        owed.open();
                        return;
                      }
                      respond(textResponse(200, req.path));
                    }),
                    options);

  // The only worker is held: chosen requests are answered all the same, in
  // order when pipelined.
  Conn slow(server.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  ASSERT_TRUE(entered.wait());
  Conn conn(server.port());
  ASSERT_TRUE(conn.send(get("/here/1") + get("/here/2")));
  for (const char* path : {"/here/1", "/here/2"}) {
    auto r = conn.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
  }

  // A chosen handler that answers only after it has returned is still heard.
  ASSERT_TRUE(conn.send(get("/here-late")));
  ASSERT_TRUE(owed.wait());
  std::thread([&] {
    std::lock_guard lock(mu);
    kept(textResponse(200, "late"));
  }).join();
  auto late = conn.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");

  // A fault is a 500 that ends the connection, as on a worker.
  ASSERT_TRUE(conn.send(get("/here-throws")));
  auto fault = conn.read();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_TRUE(conn.waitClosed());

  release.open();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
}

// While a worker's reply is owed, the handler learns through
// Request::abandoned that its client has closed the connection. A client
// that stays, even one that sends its next request meanwhile, is not gone.
TEST(HttpServerTest, TellsTheHandlerWhenItsClientHasGone) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<std::stop_token, Respond>> held;  // by path; protected by mu
  TestServer server(AsyncHandler([&](const Request& req, Respond respond) {
    if (req.path == "/now") return respond(textResponse(200, req.path));
    std::lock_guard lock(mu);
    held[req.path] = {req.abandoned, std::move(respond)};
    cv.notify_all();
  }));
  const auto take = [&](const std::string& path) -> std::pair<std::stop_token, Respond> {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kHangGuard, [&] { return held.count(path) > 0; })) return {};
    return held[path];
  };

  Conn stays(server.port());
  ASSERT_TRUE(stays.send(get("/stays")));
  auto [stays_token, stays_respond] = take("/stays");
  ASSERT_TRUE(stays_respond);
  ASSERT_TRUE(stays.send(get("/now")));
  {
    Conn goes(server.port());
    ASSERT_TRUE(goes.send(get("/goes")));
    ASSERT_TRUE(take("/goes").second);
  }
  auto [goes_token, goes_respond] = take("/goes");
  std::promise<void> stopped;
  std::stop_callback on_stop(goes_token, [&stopped] { stopped.set_value(); });
  EXPECT_EQ(stopped.get_future().wait_for(kHangGuard), std::future_status::ready);
  goes_respond(textResponse(200, "nobody reads this"));

  stays_respond(textResponse(200, "/stays"));
  for (const char* path : {"/stays", "/now"}) {
    auto r = stays.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, path);
  }
  EXPECT_FALSE(stays_token.stop_requested());
}

TEST(HttpServerTest, StopRefusesNewConnectionsAndLetsRequestsFinish) {
  HttpOptions options;
  options.shutdown_grace = kHangGuard;  // the in-flight request ends the wait, not the grace
  Gate entered;
  Gate release;
  TestServer server(
      [&](const Request& req) {
        if (req.path == "/slow") {
          entered.open();
          release.wait();
        }
        return textResponse(200, req.path);
      },
      options);
  const uint16_t port = server.port();

  Conn idle(port);
  ASSERT_TRUE(idle.send(get("/first")));
  ASSERT_TRUE(idle.read());
  Conn busy(port);
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(entered.wait());

  server.requestStop();
  Conn late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(late.connect_errno(), ECONNREFUSED);
  EXPECT_TRUE(idle.waitClosed());  // an idle keep-alive connection is closed at once

  release.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/slow");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.waitClosed());

  Status result = server.result();
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
}

TEST(HttpServerTest, StopClosesWhatIsLeftAfterTheGrace) {
  HttpOptions options;
  options.shutdown_grace = 100ms;
  Gate entered;
  Gate release;
  TestServer server(
      [&](const Request&) {
        entered.open();
        release.wait();
        return textResponse(200, "late");
      },
      options);

  Conn busy(server.port());
  ASSERT_TRUE(busy.send(get("/stuck")));
  ASSERT_TRUE(entered.wait());
  server.requestStop();
  EXPECT_TRUE(busy.waitClosed());  // closed without a reply when the grace ran out

  release.open();  // serveHTTP waits for the running handler call to return
  Status result = server.result();
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
}

TEST(HttpServerTest, ReturnsTheBindErrorAtOnce) {
  // Hold a port with a listener of our own.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  std::vector<std::string> logs;
  HttpOptions options;
  options.log = [&](std::string_view line) { logs.emplace_back(line); };
  auto result = std::async(std::launch::async, [&] {
    return serveHTTP(std::stop_token(), address, echo, options);  // a stop that never fires
  });
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  Status s = result.get();
  ::close(holder);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "listen tcp " + address + ": bind: Address already in use");
  // The listening line comes first, even though binding then failed.
  EXPECT_EQ(logs, std::vector<std::string>{"Listening on " + address});
}

TEST(HttpServerTest, ResolvesNamesAndRefusesBadAddresses) {
  {
    TestServer server(echo, {}, "localhost:0");
    ASSERT_NE(server.port(), 0);
    Conn conn(server.port());  // IPv4 loopback: localhost binds its IPv4 address first
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(get("/")));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (const char* address : {"127.0.0.1", "127.0.0.1:notaport", "[::1"}) {
    SCOPED_TRACE(address);
    HttpOptions options;
    options.log = nullptr;
    Status s = serveHTTP(std::stop_token(), address, echo, options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message().rfind(std::string("listen tcp ") + address + ": ", 0), 0u)
        << s.error().message();
  }
}

TEST(HttpServerTest, StopBeforeServingReturnsSuccess) {
  std::stop_source stop;
  stop.request_stop();
  HttpOptions options;
  options.log = nullptr;
  Status s = serveHTTP(stop.get_token(), "127.0.0.1:0", echo, options);
  EXPECT_TRUE(s.has_value());
}

}  // namespace
}  // namespace signage::http
